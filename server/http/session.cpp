// One client connection: TLS handshake (unless plain HTTP), then requests
// read with a deadline before every read, answered in order, until the
// client or a limit ends it. A refusal that ends the connection is followed
// by a lingering close, so that a client still sending reads it.

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <type_traits>

#include "log/logger.h"
#include "http/header_checks.h"
#include "http/http_date.h"
#include "http/paced_writes.h"
#include "http/response_head.h"
#include "http/server_core.h"
#include "http/tls_stream.h"
#include "rules/forwarded_for.h"

namespace netcheck::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, IoExecutor>;

constexpr std::chrono::seconds kTlsShutdownTimeout(5);
constexpr std::size_t kIdleReadSize = 4096;
constexpr std::size_t kLingerReadSize = 65536;
// A body up to this size is joined to its head in one buffer (with the
// head, one TLS record); a larger one is sent from where the handler left it.
constexpr std::size_t kJoinedBodyBytes = 15 * 1024;
// What a connection keeps of its reply buffer between requests.
constexpr std::size_t kKeptReplyBuffer = 1024;
// What a client told "busy" is asked to wait, in seconds.
constexpr const char* kRetryAfter = "5";

// The error a chunked body's reading ends with when the body budget is spent.
const beast::error_code kBudgetSpent = make_error_code(beast::errc::not_enough_memory);

// Body bytes a request holds against the server's budget; given back when
// the last holder (the session or the handler's call) lets go.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(budget) {}
  ~BodyHold() { budget_.give(bytes_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  bool grow(std::uint64_t bytes) {
    if (!budget_.take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  BodyBudget& budget_;
  std::uint64_t bytes_ = 0;
};

// An X-Forwarded-Proto value naming https; with proxies in a chain, the
// first element is the scheme the client used.
bool saysHttps(std::string_view value) {
  std::string_view first = value.substr(0, value.find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  return beast::iequals(first, "https");
}

// A handler's answer, shared by its Reply and the session. An answer given
// on the I/O thread while the handler is being called is kept here and
// sent when the call returns, instead of being posted to the same thread.
struct PendingAnswer {
  std::atomic<bool> answered{false};
  std::thread::id callingThread;
  bool inCall = true;  // read and written on the calling thread only
  std::optional<HttpResponse> inline_;
};

template <class Stream>
class Session : public SessionBase {
 public:
  // Where the connection is; only kIdle (waiting for a request, no byte of
  // it read) is closed by a shutdown.
  enum class State { kHandshake, kIdle, kReading, kAnswering, kLingering };

  Session(HttpServer::Core& core, SessionSocket socket, IPAddress peer,
          std::shared_ptr<net::ssl::context> tls)
      : core_(core), tls_(std::move(tls)), stream_(openStream(std::move(socket), tls_.get())),
        peer_(peer) {}

  ~Session() override {
    core_.metrics.connectionClosed();
    core_.removeSession(this);
    core_.releaseConnection(peer_);
  }

  void run() {
    core_.metrics.connectionOpened();
    core_.addSession(this);
    started_ = Clock::now();
    headerDeadline_ = started_ + core_.settings.limits.headerTimeout;
    net::dispatch(stream_.get_executor(), [self = shared()] { self->handshake(); });
  }

  // A wait for a request's first byte is cancelled; its handler decides,
  // from what came in, whether the connection closes.
  void closeIfIdle() override {
    net::post(stream_.get_executor(), [self = shared()] {
      beast::error_code ignored;  // the socket may be closed already
      if (self->state_ == State::kIdle) self->lowest().socket().cancel(ignored);
    });
  }

 private:
  static Stream openStream(SessionSocket socket, net::ssl::context* tls) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return Stream(PlainStream(std::move(socket)), tls->native_handle());
    } else {
      return Stream(std::move(socket));
    }
  }

  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }
  PlainStream& lowest() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      state_ = State::kHandshake;
      stream_.expires_at(headerDeadline_);
      stream_.async_handshake([self = shared()](beast::error_code ec) {
        if (ec == beast::error::timeout) return self->timedOut();
        if (ec) return self->close();
        self->awaitFirstByte(true);
      });
    } else {
      awaitFirstByte(true);
    }
  }

  void awaitNextRequest() {
    if (core_.stopping) return shutdown();
    awaitFirstByte(false);
  }

  // Waits for a request's first byte: on a new connection within the
  // header timeout from connect, between requests within the idle
  // timeout; then its headers within the header timeout from that byte.
  // Only this wait is cut by a shutdown, and only when nothing came.
  void awaitFirstByte(bool firstRequest) {
    if (buffer_.size() > 0) {
      state_ = State::kReading;
      headerDeadline_ = Clock::now() + core_.settings.limits.headerTimeout;
      return readHeader();
    }
    if (core_.stopping) return close();
    state_ = State::kIdle;
    if (firstRequest) {
      stream_.expires_at(headerDeadline_);
    } else {
      stream_.expires_after(core_.settings.limits.idleTimeout);
    }
    auto arrived = [self = shared(), firstRequest](beast::error_code ec, std::size_t n) {
      if (n == 0 && ec == net::error::operation_aborted && self->bytesWaiting()) {
        ec = {};  // cut by a shutdown while the request's bytes were arriving
      }
      // Only the first request's wait is the header deadline; a keep-alive
      // connection that stays idle ends unlogged.
      if (n == 0 && ec == beast::error::timeout && firstRequest) return self->timedOut();
      if (n == 0 && ec) return self->close();
      self->state_ = State::kReading;
      self->headerDeadline_ = Clock::now() + self->core_.settings.limits.headerTimeout;
      self->readHeader();
    };
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Nothing is held while the connection waits: the buffer is made
      // again when bytes come.
      buffer_.shrink_to_fit();
      stream_.async_read_into(buffer_, kIdleReadSize, std::move(arrived));
    } else {
      stream_.async_read_some(buffer_.prepare(kIdleReadSize),
                              [self = shared(), arrived = std::move(arrived)](
                                  beast::error_code ec, std::size_t n) mutable {
                                self->buffer_.commit(n);
                                arrived(ec, n);
                              });
    }
  }

  // Bytes the kernel (or OpenSSL, which reads ahead) holds that this
  // connection has not read yet.
  bool bytesWaiting() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (stream_.hasBuffered()) return true;
    }
    beast::error_code ec;
    std::size_t waiting = lowest().socket().available(ec);
    return !ec && waiting > 0;
  }

  void readHeader() {
    state_ = State::kReading;
    started_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(core_.settings.limits.headerLimit);
    parser_->body_limit(boost::none);  // checked after the header, below
    stream_.expires_at(headerDeadline_);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    state_ = State::kReading;
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == beast::error::timeout) return timedOut();
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::ssl::error::stream_truncated) {
      return close();
    }
    if (ec) return refuse(400);
    if (int status = headerRefusal(parser_->get())) return refuse(status);
    ++requests_;
    const std::uint64_t limit = core_.settings.limits.bodyLimit;
    auto length = parser_->content_length();
    if (length && *length > limit) return refuse(413);
    parser_->body_limit(limit);
    if ((length && *length > 0) || parser_->chunked()) {
      hold_ = std::make_shared<BodyHold>(core_.bodyBudget);
      if (length && !hold_->grow(*length)) return refuse(503);
      if (parser_->chunked()) holdChunks();
    }
    stream_.expires_after(core_.settings.limits.bodyTimeout);
    auto& header = parser_->get();
    bool hasBody = parser_->chunked() || (length && *length > 0);
    // An HTTP/1.0 client knows no interim reply: it sends its body unasked.
    if (hasBody && header.version() >= 11 &&
        beast::iequals(header[http::field::expect], "100-continue")) {
      return sendContinue();
    }
    readBody();
  }

  void sendContinue() {
    continue_.emplace(http::status::continue_, 11);
    http::async_write(stream_, *continue_, [self = shared()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->readBody();
    });
  }

  // A chunked body is kept here rather than by the parser, so that each
  // growth of its storage is taken from the body budget first.
  void holdChunks() {
    chunkBody_ = [this](std::uint64_t, std::string_view data, beast::error_code& ec) {
      std::string& body = parser_->get().body();
      std::size_t needed = body.size() + data.size();
      if (needed > body.capacity()) {
        // Doubling, as a string grows, but never past the body limit.
        std::size_t grown = std::max<std::size_t>(
            needed, std::min<std::uint64_t>(2 * body.capacity(), core_.settings.limits.bodyLimit));
        if (!hold_->grow(grown - body.capacity())) {
          ec = kBudgetSpent;
          return std::size_t{0};
        }
        body.reserve(grown);
      }
      body.append(data);
      return data.size();
    };
    parser_->on_chunk_body(chunkBody_);
  }

  void readBody() {
    http::async_read(
        stream_, buffer_, *parser_, [self = shared()](beast::error_code ec, std::size_t) {
          if (ec == http::error::body_limit) return self->refuse(413);
          if (ec == kBudgetSpent) return self->refuse(503);
          if (ec == beast::error::timeout) return self->timedOut();
          if (ec == net::error::eof || ec == http::error::partial_message ||
              ec == net::error::operation_aborted) {
            return self->close();
          }
          if (ec) return self->refuse(400);
          self->dispatch();
        });
  }

  std::shared_ptr<HttpRequest> takeRequest() {
    auto request = std::make_shared<HttpRequest>();
    auto& message = parser_->get();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    std::string forwardedFor;
    bool anyForwarded = false;
    std::optional<std::string_view> forwardedProto;
    for (const auto& field : message) {
      request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
        if (anyForwarded) forwardedFor += ",";
        forwardedFor += std::string(field.value());
        anyForwarded = true;
      }
      if (!forwardedProto && beast::iequals(field.name_string(), "X-Forwarded-Proto")) {
        forwardedProto = field.value();
      }
    }
    request->body = std::move(message.body());
    request->peer = peer_;
    request->client = clientAddress(
        peer_, anyForwarded ? std::optional<std::string_view>(forwardedFor) : std::nullopt,
        core_.settings.trustedProxies);
    bool trustedPeer = isTrustedProxy(peer_, core_.settings.trustedProxies);
    request->overHttps = std::is_same_v<Stream, TlsStream> ||
                         (trustedPeer && forwardedProto && saysHttps(*forwardedProto));
    if (anyForwarded && !trustedPeer) core_.warnUntrustedForwarder(peer_);
    return request;
  }

  void dispatch() {
    state_ = State::kAnswering;
    framing_ = replyFramingFor(parser_->get());
    request_ = takeRequest();
    Route route = core_.router.find(request_->path());
    routeName_ = route.name;
    stream_.expires_never();  // the handler's deadline counts instead
    if (route.handler == nullptr) return answer(HttpResponse{404, {}, {}});
    auto pending = std::make_shared<PendingAnswer>();
    pending->callingThread = std::this_thread::get_id();
    if (route.runOn == RunOn::kBlockingPool) {
      pending->inCall = false;
      net::post(*core_.blocking,
                [self = shared(), handler = route.handler, request = request_, hold = hold_,
                 pending] { self->callHandler(*handler, *request, pending); });
    } else {
      callHandler(*route.handler, *request_, pending);
      pending->inCall = false;
      if (pending->inline_) return answer(std::move(*pending->inline_));
    }
    // A handler later than its deadline: 503, and the connection closes;
    // its answer, when it comes, is dropped.
    handlerTimer_.expires_after(core_.settings.limits.handlerTimeout);
    handlerTimer_.async_wait([self = shared(), pending](beast::error_code ec) {
      if (ec || pending->answered.exchange(true)) return;
      self->framing_.keepAlive = false;
      self->answer(self->busy());
    });
  }

  // The handler's Reply; made where it is passed, so that it is not copied.
  Reply makeReply(std::shared_ptr<PendingAnswer> pending) {
    return [self = shared(), pending = std::move(pending)](HttpResponse response) {
      if (pending->answered.exchange(true)) return;  // a handler answers once
      if (std::this_thread::get_id() == pending->callingThread && pending->inCall) {
        pending->inline_.emplace(std::move(response));  // answered by dispatch, without a round trip
        return;
      }
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->handlerTimer_.cancel();
        self->answer(std::move(response));
      });
    };
  }

  // A handler that throws is answered 500 (unless it answered already).
  void callHandler(const Handler& handler, const HttpRequest& request,
                   const std::shared_ptr<PendingAnswer>& pending) {
    try {
      handler(request, makeReply(pending));
    } catch (const std::exception&) {
      makeReply(pending)(HttpResponse{500, {}, {}});
    }
  }

  // The refusal of a busy server: 503 with Retry-After.
  HttpResponse busy() {
    HttpResponse response =
        core_.settings.refusal ? core_.settings.refusal(503) : HttpResponse{503, {}, {}};
    response.set("Retry-After", kRetryAfter);
    return response;
  }

  // A request the transport answers itself, before its body is read
  // whole; the connection then closes with a lingering close.
  void refuse(int status) {
    state_ = State::kAnswering;
    lingerAfter_ = true;
    hold_.reset();  // nothing of the body is kept
    auto& message = parser_->get();
    // Beast reads a header only once it is whole: without it, the request
    // line says what it can.
    if (message.target().empty()) {
      auto received = buffer_.data();
      framing_ = replyFramingForRequestLine(
          std::string_view(static_cast<const char*>(received.data()), received.size()));
    } else {
      framing_ = replyFramingFor(message);
      framing_.keepAlive = false;
    }
    std::string target(message.target());
    Route route = core_.router.find(std::string_view(target).substr(0, target.find('?')));
    routeName_ = route.name;
    request_ = std::make_shared<HttpRequest>();
    request_->method = std::string(message.method_string());
    request_->target = target;
    request_->client = peer_;
    if (status == 503) return answer(busy());
    answer(core_.settings.refusal ? core_.settings.refusal(status) : HttpResponse{status, {}, {}});
  }

  void answer(HttpResponse response) {
    bool keepAlive = framing_.keepAlive && !core_.stopping;
    if (response.bodySource) return answerInPieces(std::move(response), keepAlive);
    bodyBytes_ = response.body.size();
    status_ = response.status;
    reply_.clear();
    ReplyFraming framing = framing_;
    framing.keepAlive = keepAlive;
    if (framing.toHead || bodyBytes_ <= kJoinedBodyBytes) {
      appendResponse(reply_, response.status, response.headers, response.body, framing,
                     currentHttpDate());
    } else {
      appendResponseHead(reply_, response.status, response.headers, framing, bodyBytes_,
                         currentHttpDate());
      replyBody_ = std::move(response.body);
    }
    writes_.startReply(Clock::now() + core_.settings.limits.replyTimeout);
    std::array<net::const_buffer, 2> buffers{net::buffer(reply_), net::buffer(replyBody_)};
    net::async_write(writes_, buffers,
                     [self = shared(), keepAlive](beast::error_code ec, std::size_t) {
                       self->dropReply();
                       self->logRequest(bool(ec));
                       if (ec) return self->close();
                       self->endExchange(keepAlive);
                     });
  }

  // A small reply buffer is kept for the next request; a large one and a
  // body are let go.
  void dropReply() {
    if (reply_.capacity() > kKeptReplyBuffer) std::string().swap(reply_);
    if (replyBody_.capacity() > 0) std::string().swap(replyBody_);
  }

  // The header, then each piece of the body as its own chunk; the pieces
  // are made off the I/O thread, and only the writes count against the
  // write timeout (the whole reply against the reply timeout). An
  // HTTP/1.0 client knows no chunks: its body ends where the connection does.
  void answerInPieces(HttpResponse response, bool keepAlive) {
    const bool http10 = framing_.version < 11;
    pieced_.emplace(static_cast<http::status>(response.status), framing_.version);
    pieced_->set(http::field::date, currentHttpDate());
    for (auto& [name, value] : response.headers) {
      pieced_->insert(headerText(name), headerText(value));
    }
    if (http10) keepAlive = false;
    if (!keepAlive) pieced_->set(http::field::connection, "close");
    // A body of known length (a file) carries it; another is chunked.
    if (response.bodyLength) {
      pieced_->content_length(*response.bodyLength);
    } else if (!http10) {
      pieced_->chunked(true);
    }
    piecesLeft_ = response.bodyLength;
    pieced_->body().data = nullptr;
    pieced_->body().more = true;
    source_ = std::move(response.bodySource);
    serializer_.emplace(*pieced_);
    status_ = response.status;
    bodyBytes_ = 0;
    writes_.startReply(Clock::now() + core_.settings.limits.replyTimeout);
    http::async_write_header(writes_, *serializer_,
                             [self = shared(), keepAlive](beast::error_code ec, std::size_t) {
                               if (ec) return self->endPieces(false, false);
                               if (self->framing_.toHead) return self->endPieces(true, false);
                               self->makePiece(keepAlive);
                             });
  }

  // A server that is shutting down cuts such a body at its next piece, so
  // that a long export cannot hold the drain.
  void makePiece(bool keepAlive) {
    if (core_.stopping) return endPieces(false, false);
    net::post(*core_.blocking, [self = shared(), keepAlive] {
      std::optional<std::string> piece;
      try {
        piece = self->source_();
      } catch (const std::exception&) {
        piece.reset();
      }
      net::post(self->stream_.get_executor(),
                [self, keepAlive, piece = std::move(piece)]() mutable {
                  self->writePiece(std::move(piece), keepAlive);
                });
    });
  }

  void writePiece(std::optional<std::string> piece, bool keepAlive) {
    if (!piece) return endPieces(false, false);
    if (piecesLeft_) {
      // A body of known length: no piece past it, and no end before it.
      if (piece->size() > *piecesLeft_ || (piece->empty() && *piecesLeft_ > 0)) {
        return endPieces(false, false);
      }
      *piecesLeft_ -= piece->size();
    }
    auto& body = pieced_->body();
    piece_ = std::move(*piece);
    body.data = piece_.empty() ? nullptr : piece_.data();
    body.size = piece_.size();
    body.more = !piece_.empty();
    bodyBytes_ += piece_.size();
    http::async_write(writes_, *serializer_,
                      [self = shared(), keepAlive](beast::error_code ec, std::size_t) {
                        if (ec == http::error::need_buffer) ec = {};  // the piece is out
                        if (ec) return self->endPieces(false, false);
                        if (!self->serializer_->is_done()) return self->makePiece(keepAlive);
                        self->endPieces(true, keepAlive);
                      });
  }

  // Logs the exchange; a body not sent whole closes the connection at once.
  void endPieces(bool whole, bool keepAlive) {
    logRequest(!whole);
    serializer_.reset();
    pieced_.reset();
    source_ = nullptr;
    piece_.clear();
    if (!whole) return close();
    endExchange(keepAlive);
  }

  void endExchange(bool keepAlive) {
    hold_.reset();
    if (lingerAfter_) return linger();
    if (!keepAlive) return shutdown();
    request_.reset();
    parser_.reset();
    awaitNextRequest();
  }

  // nginx's lingering close: the sending side is shut (the refusal is out),
  // then what the client still sends is read and dropped, within bounds,
  // so that the close does not reset the connection before the client has
  // read the refusal. Under TLS the bytes are dropped unread, below it.
  void linger() {
    state_ = State::kLingering;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = Clock::now() + core_.settings.limits.lingerTime;
    lingerRead_ = 0;
    lingerOnce();
  }

  void lingerOnce() {
    auto left = lingerUntil_ - Clock::now();
    if (left <= Clock::duration::zero() || lingerRead_ >= core_.settings.limits.lingerBytes) {
      return close();
    }
    auto wait = std::min<Clock::duration>(left, core_.settings.limits.lingerReadTimeout);
    lowest().expires_after(wait);
    lowest().async_read_some(net::buffer(lingerBuffer()),
                             [self = shared()](beast::error_code ec, std::size_t n) {
                               self->lingerRead_ += n;
                               if (ec) return self->close();
                               self->lingerOnce();
                             });
  }

  // What lingering connections read and drop: one buffer for all of the
  // I/O thread's, made when the thread's first connection lingers.
  static std::string& lingerBuffer() {
    thread_local std::string buffer;
    if (buffer.size() < kLingerReadSize) buffer.resize(kLingerReadSize);
    return buffer;
  }

  // A connection whose request (or TLS handshake, or first byte) did not
  // come within the header or body deadline. Like nginx, nothing is sent,
  // but the log gets the request's line with 408, so that a slow attack
  // shows there.
  void timedOut() {
    status_ = 408;
    bodyBytes_ = 0;
    routeName_ = "other";
    request_ = std::make_shared<HttpRequest>();
    request_->client = peer_;
    if (parser_ && !parser_->get().target().empty()) {  // the request line came
      request_->method = std::string(parser_->get().method_string());
      request_->target = std::string(parser_->get().target());
      routeName_ = core_.router.find(request_->path()).name;
    }
    logRequest();
    close();
  }

  void logRequest(bool cut = false) {
    core_.metrics.countRequest(routeName_, status_);
    // Kept per thread, so that a request's line costs no allocation.
    thread_local RequestLogEntry entry;
    thread_local std::string line;
    entry.client = ipText(request_->client);
    entry.method = request_->method;
    entry.path = request_->path();
    entry.status = status_;
    entry.bytes = bodyBytes_;
    entry.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    entry.cut = cut;
    line.clear();
    appendRequestLogLine(line, entry);
    logLine(line);
  }

  void shutdown() {
    state_ = State::kAnswering;
    hold_.reset();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.expires_after(kTlsShutdownTimeout);
      stream_.async_shutdown([self = shared()](beast::error_code) { self->close(); });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      close();
    }
  }

  void close() {
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  HttpServer::Core& core_;
  std::shared_ptr<net::ssl::context> tls_;  // outlives the stream that uses it
  Stream stream_;
  PacedWrites<Stream> writes_{stream_, core_.settings.limits.writeTimeout};
  IPAddress peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  // A whole reply: its head (and its body when they fit one record), and a
  // larger body apart.
  std::string reply_;
  std::string replyBody_;
  // A body sent in pieces (HttpResponse::bodySource).
  std::optional<http::response<http::buffer_body>> pieced_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  BodySource source_;
  std::string piece_;
  // Of a body of known length, the bytes not yet made.
  std::optional<std::uint64_t> piecesLeft_;
  std::shared_ptr<HttpRequest> request_;
  // The request's body bytes against the server's budget.
  std::shared_ptr<BodyHold> hold_;
  std::function<std::size_t(std::uint64_t, std::string_view, beast::error_code&)> chunkBody_;
  Timer handlerTimer_{stream_.get_executor()};
  Clock::time_point lingerUntil_;
  std::uint64_t lingerRead_ = 0;
  bool lingerAfter_ = false;
  State state_ = State::kIdle;
  Clock::time_point headerDeadline_;
  Clock::time_point started_;
  std::string_view routeName_;
  int status_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t requests_ = 0;
  // How the request being answered is to be answered.
  ReplyFraming framing_;
};

}  // namespace

void startSession(HttpServer::Core& core, SessionSocket socket, IPAddress peer) {
  if (!core.settings.tls) {
    std::make_shared<Session<PlainStream>>(core, std::move(socket), peer, nullptr)->run();
    return;
  }
  auto session = std::make_shared<Session<TlsStream>>(core, std::move(socket), peer,
                                                      core.settings.tls->current());
  session->run();
}

}  // namespace netcheck::server
