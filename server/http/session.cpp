// One client connection: TLS handshake (unless plain HTTP), then requests
// read with a deadline before every read, answered in order, until the
// client or a limit ends it.

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <type_traits>

#include "log/logger.h"
#include "http/server_core.h"
#include "rules/forwarded_for.h"

namespace netcheck::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::chrono::seconds kTlsShutdownTimeout(5);
constexpr std::size_t kIdleReadSize = 4096;

// An X-Forwarded-Proto value naming https; with proxies in a chain, the
// first element is the scheme the client used.
bool saysHttps(std::string_view value) {
  std::string_view first = value.substr(0, value.find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  return beast::iequals(first, "https");
}

template <class Stream>
class Session : public SessionBase {
 public:
  // Where the connection is; only kIdle may be closed by a shutdown.
  enum class State { kIdle, kReading, kAnswering };

  Session(HttpServer::Core& core, Stream stream, IPAddress peer,
          std::shared_ptr<net::ssl::context> tls)
      : core_(core), tls_(std::move(tls)), stream_(std::move(stream)), peer_(peer) {}

  ~Session() override {
    core_.metrics.connectionClosed();
    core_.removeSession(this);
  }

  void run() {
    core_.metrics.connectionOpened();
    core_.addSession(this);
    headerDeadline_ = Clock::now() + core_.settings.limits.headerTimeout;
    net::dispatch(stream_.get_executor(), [self = shared()] { self->handshake(); });
  }

  void closeIfIdle() override {
    net::post(stream_.get_executor(), [self = shared()] {
      if (self->state_ == State::kIdle) self->lowest().socket().close();
    });
  }

 private:
  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      lowest().expires_at(headerDeadline_);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = shared()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  // Between requests: the next one's first byte within the idle timeout,
  // then its headers within the header timeout.
  void awaitNextRequest() {
    if (core_.stopping) return shutdown();
    state_ = State::kIdle;
    if (buffer_.size() > 0) {
      headerDeadline_ = Clock::now() + core_.settings.limits.headerTimeout;
      return readHeader();
    }
    lowest().expires_after(core_.settings.limits.idleTimeout);
    stream_.async_read_some(
        buffer_.prepare(kIdleReadSize), [self = shared()](beast::error_code ec, std::size_t n) {
          if (ec) return self->close();
          self->buffer_.commit(n);
          self->headerDeadline_ = Clock::now() + self->core_.settings.limits.headerTimeout;
          self->readHeader();
        });
  }

  void readHeader() {
    state_ = buffer_.size() > 0 ? State::kReading : State::kIdle;
    started_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(core_.settings.limits.headerLimit);
    parser_->body_limit(boost::none);  // checked after the header, below
    lowest().expires_at(headerDeadline_);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    state_ = State::kReading;
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::ssl::error::stream_truncated) {
      return close();
    }
    if (ec) return refuse(400);
    ++requests_;
    const std::uint64_t limit = core_.settings.limits.bodyLimit;
    auto length = parser_->content_length();
    if (length && *length > limit) return refuse(413);
    parser_->body_limit(limit);
    lowest().expires_after(core_.settings.limits.bodyTimeout);
    auto& header = parser_->get();
    bool hasBody = parser_->chunked() || (length && *length > 0);
    if (hasBody && beast::iequals(header[http::field::expect], "100-continue")) {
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

  void readBody() {
    http::async_read(
        stream_, buffer_, *parser_, [self = shared()](beast::error_code ec, std::size_t) {
          if (ec == http::error::body_limit) return self->refuse(413);
          if (ec == beast::error::timeout || ec == net::error::eof ||
              ec == http::error::partial_message || ec == net::error::operation_aborted) {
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
    return request;
  }

  void dispatch() {
    state_ = State::kAnswering;
    keepAlive_ = parser_->get().keep_alive();
    head_ = parser_->get().method() == http::verb::head;
    request_ = takeRequest();
    Route route = core_.router.find(request_->path());
    routeName_ = route.name;
    lowest().expires_never();  // the handler decides how long the answer takes
    if (route.handler == nullptr) return answer(HttpResponse{404, {}, {}});
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply reply = [self = shared(), answered](HttpResponse response) {
      if (answered->exchange(true)) return;  // a handler answers once
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->answer(std::move(response));
      });
    };
    auto call = [handler = route.handler, request = request_, reply]() {
      try {
        (*handler)(*request, reply);
      } catch (const std::exception&) {
        reply(HttpResponse{500, {}, {}});
      }
    };
    if (route.runOn == RunOn::kBlockingPool) {
      net::post(*core_.blocking, std::move(call));
      return;
    }
    call();
  }

  // A request the transport answers itself; the connection closes after.
  void refuse(int status) {
    state_ = State::kAnswering;
    keepAlive_ = false;
    head_ = false;
    auto& message = parser_->get();
    std::string target(message.target());
    Route route = core_.router.find(std::string_view(target).substr(0, target.find('?')));
    routeName_ = route.name;
    request_ = std::make_shared<HttpRequest>();
    request_->method = std::string(message.method_string());
    request_->target = target;
    request_->client = peer_;
    answer(core_.settings.refusal ? core_.settings.refusal(status) : HttpResponse{status, {}, {}});
  }

  void answer(HttpResponse response) {
    bool keepAlive = keepAlive_ && !core_.stopping;
    if (response.bodySource) return answerInPieces(std::move(response), keepAlive);
    response_.emplace(static_cast<http::status>(response.status), 11);
    for (auto& [name, value] : response.headers) response_->insert(name, value);
    bodyBytes_ = response.body.size();
    response_->keep_alive(keepAlive);
    response_->content_length(bodyBytes_);
    if (!head_) response_->body() = std::move(response.body);
    status_ = response.status;
    lowest().expires_after(core_.settings.limits.writeTimeout);
    http::async_write(stream_, *response_,
                      [self = shared(), keepAlive](beast::error_code ec, std::size_t) {
                        self->logRequest();
                        if (ec) return self->close();
                        self->endExchange(keepAlive);
                      });
  }

  // The header, then each piece of the body as its own chunk; every write
  // gets the write timeout, and the pieces are made off the I/O thread.
  void answerInPieces(HttpResponse response, bool keepAlive) {
    pieced_.emplace(static_cast<http::status>(response.status), 11);
    for (auto& [name, value] : response.headers) pieced_->insert(name, value);
    pieced_->keep_alive(keepAlive);
    pieced_->chunked(true);
    pieced_->body().data = nullptr;
    pieced_->body().more = true;
    source_ = std::move(response.bodySource);
    serializer_.emplace(*pieced_);
    status_ = response.status;
    bodyBytes_ = 0;
    lowest().expires_after(core_.settings.limits.writeTimeout);
    http::async_write_header(stream_, *serializer_,
                             [self = shared(), keepAlive](beast::error_code ec, std::size_t) {
                               if (ec) return self->endPieces(false, false);
                               if (self->head_) return self->endPieces(true, false);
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
    auto& body = pieced_->body();
    piece_ = std::move(*piece);
    body.data = piece_.empty() ? nullptr : piece_.data();
    body.size = piece_.size();
    body.more = !piece_.empty();
    bodyBytes_ += piece_.size();
    lowest().expires_after(core_.settings.limits.writeTimeout);
    http::async_write(stream_, *serializer_,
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
    if (!keepAlive) return shutdown();
    request_.reset();
    response_.reset();
    awaitNextRequest();
  }

  void logRequest(bool cut = false) {
    core_.metrics.countRequest(routeName_, status_);
    RequestLogEntry entry;
    entry.client = ipText(request_->client);
    entry.method = request_->method;
    entry.path = std::string(request_->path());
    entry.status = status_;
    entry.bytes = bodyBytes_;
    entry.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    entry.cut = cut;
    logLine(requestLogLine(entry));
  }

  void shutdown() {
    state_ = State::kAnswering;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      lowest().expires_after(kTlsShutdownTimeout);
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
  IPAddress peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> response_;
  // A body sent in pieces (HttpResponse::bodySource).
  std::optional<http::response<http::buffer_body>> pieced_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  BodySource source_;
  std::string piece_;
  std::shared_ptr<HttpRequest> request_;
  State state_ = State::kIdle;
  Clock::time_point headerDeadline_;
  Clock::time_point started_;
  std::string_view routeName_;
  int status_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t requests_ = 0;
  bool keepAlive_ = false;
  bool head_ = false;
};

}  // namespace

void startSession(HttpServer::Core& core, tcp::socket socket, IPAddress peer) {
  if (!core.settings.tls) {
    std::make_shared<Session<PlainStream>>(core, PlainStream(std::move(socket)), peer, nullptr)
        ->run();
    return;
  }
  auto context = core.settings.tls->current();
  auto session = std::make_shared<Session<TlsStream>>(
      core, TlsStream(PlainStream(std::move(socket)), *context), peer, context);
  session->run();
}

}  // namespace netcheck::server
