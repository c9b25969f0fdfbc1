/*
 * Runs an HTTPS test server. One accept thread polls the listening socket, and each accepted
 * socket gets its own thread. That thread completes the TLS handshake, then reads HTTP/1.1
 * requests in a keep-alive loop, records each one, looks up a handler by path and writes the
 * reply. The handlers, fallback, keep-alive timeout, recorded requests and connection-thread list
 * are shared under mutex_, while the atomic stopping_ flag is checked by every wait. stop joins
 * the accept thread, then the connection threads, and closes the listening socket last; the
 * destructor calls it.
 */
#include "tls_server/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "tls_server/gzip.h"
#include "tls_server/listen_socket.h"

namespace netcheck::tlstest {
namespace {

using Clock = std::chrono::steady_clock;

// The head is given up once more than this many bytes have arrived without a blank line. The check
// comes before each further read, so the buffer can pass this size by one 16384-byte chunk before
// it is rejected.
constexpr std::size_t kMaxHeadSize = 64 * 1024;
constexpr std::chrono::seconds kIOLimit{30};  // one read or write of a started message

// Casting to unsigned char first keeps std::tolower defined for bytes above 127, such as UTF-8 in
// header values.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

// Strips only spaces and tabs at both ends, the whitespace allowed around a header value: "  gzip
// \t" becomes "gzip".
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// A status not listed gets the generic phrase, so 418 goes out as "HTTP/1.1 418 Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Records the client's ALPN list and picks http/1.1 when offered.
int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outLength,
               const unsigned char* in, unsigned int inLength, void*) {
  // The client's list is a run of length-prefixed names. For example, the bytes 2 'h' '2' 8
  // 'http/1.1' give offered "h2,http/1.1", and chosen points at the byte 8.
  std::string offered;
  const unsigned char* chosen = nullptr;
  for (unsigned int i = 0; i < inLength;) {
    unsigned int length = in[i];
    // A length running past the end stops parsing and keeps the names read so far.
    if (i + 1 + length > inLength) {
      break;
    }
    std::string name(reinterpret_cast<const char*>(in + i + 1), length);
    if (!offered.empty()) {
      offered += ',';
    }
    offered += name;
    if (name == "http/1.1") {
      // chosen keeps the address of the length byte, so out and outLength can both be taken from
      // it below.
      chosen = in + i;
    }
    i += 1 + length;
  }
  // serve stores its alpnOffered string as the app data, and the list is recorded even when
  // http/1.1 is missing.
  auto* record = static_cast<std::string*>(SSL_get_app_data(ssl));
  if (record != nullptr) {
    *record = offered;
  }
  // NOACK lets the handshake continue with no protocol selected instead of failing it.
  if (chosen == nullptr) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen + 1;
  *outLength = *chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Reply Reply::json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return reply;
}

// The body stays empty, so sendReply announces Content-Length: 0.
Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// With no '?', find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Compares lower-cased copies and returns the first match in received order, so a repeated header
// yields its first value.
std::string RecordedRequest::header(std::string_view name) const {
  std::string wanted = lowerCase(name);
  for (const auto& [key, value] : headers) {
    if (lowerCase(key) == wanted) {
      return value;
    }
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  std::string wanted = lowerCase(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return lowerCase(entry.first) == wanted; });
}

// Only the names are lower-cased; the values keep their case and the lines keep their order.
std::vector<std::string> RecordedRequest::headerLines() const {
  std::vector<std::string> lines;
  for (const auto& [key, value] : headers) {
    lines.push_back(lowerCase(key) + ": " + value);
  }
  return lines;
}

// One accepted TLS connection on a non-blocking socket.
struct TlsTestServer::Connection {
  SSL* ssl = nullptr;
  int socket = -1;
  // The server's stop flag, handed to every socket wait of this connection.
  const std::atomic<bool>& stopping;
  std::string buffer;  // received bytes not yet consumed

  Connection(SSL* session, int fd, const std::atomic<bool>& stop)
      : ssl(session), socket(fd), stopping(stop) {}

  // Waits as OpenSSL asks after a call returned `result`; false to give up.
  bool waitAfter(int result, Clock::time_point deadline) {
    // SSL_get_error must see the result of the call just made. Any error other than WANT_READ or
    // WANT_WRITE, such as the peer closing, ends the operation.
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ) {
      return waitForSocket(socket, POLLIN, deadline, stopping);
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      return waitForSocket(socket, POLLOUT, deadline, stopping);
    }
    return false;
  }

  // On the non-blocking socket, SSL_accept returns whenever it needs more bytes or room. The loop
  // waits and retries under one deadline for the whole handshake.
  bool handshake() {
    Clock::time_point deadline = Clock::now() + kIOLimit;
    for (;;) {
      int result = SSL_accept(ssl);
      if (result == 1) {
        return true;
      }
      if (!waitAfter(result, deadline)) {
        return false;
      }
    }
  }

  // Appends received bytes to `buffer`; false at the end of the stream or on error.
  bool receive(Clock::time_point deadline) {
    // Returns after the first successful read, however small, so callers re-check the buffer after
    // each chunk.
    char chunk[16384];
    for (;;) {
      int result = SSL_read(ssl, chunk, sizeof chunk);
      if (result > 0) {
        buffer.append(chunk, static_cast<std::size_t>(result));
        return true;
      }
      if (!waitAfter(result, deadline)) {
        return false;
      }
    }
  }

  // With partial writes enabled on the context, SSL_write may take only part of the data; the view
  // is advanced and the rest retried. One deadline covers the whole call.
  bool sendAll(std::string_view data) {
    Clock::time_point deadline = Clock::now() + kIOLimit;
    while (!data.empty()) {
      int result = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (result > 0) {
        data.remove_prefix(static_cast<std::size_t>(result));
        continue;
      }
      if (!waitAfter(result, deadline)) {
        return false;
      }
    }
    return true;
  }

  // Reads the next request; nullopt when the client closed, went idle or sent garbage.
  std::optional<RecordedRequest> readRequest(std::chrono::milliseconds idleLimit) {
    // The first deadline is the idle limit for a request not yet begun. Once bytes arrive, it
    // moves to at least now plus kIOLimit, so with a 100 ms idle limit a started head still gets
    // 30 s per read.
    Clock::time_point deadline = Clock::now() + idleLimit;
    std::size_t headEnd = std::string::npos;
    for (;;) {
      // Searching the whole buffer also finds a request already received behind the previous one.
      headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        break;
      }
      if (buffer.size() > kMaxHeadSize || !receive(deadline)) {
        return std::nullopt;
      }
      deadline = std::max(deadline, Clock::now() + kIOLimit);
    }
    RecordedRequest request;
    std::string head = buffer.substr(0, headEnd);
    // Removing the head and its blank line leaves the body and any later bytes at the front of the
    // buffer.
    buffer.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The method ends at the first space and the version starts after the last, so a target
    // containing spaces stays whole. A line with fewer than two spaces is rejected.
    std::size_t firstSpace = requestLine.find(' ');
    std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace) {
      return std::nullopt;
    }
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    request.version = requestLine.substr(lastSpace + 1);
    // Each pass takes the text after the previous CRLF. The last header line has no CRLF because
    // the blank line was cut off, so npos ends the loop; a head with only a request line has no
    // headers.
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      std::size_t colon = line.find(':');
      // One line without a colon discards the whole request, and serve then closes the connection.
      if (colon == std::string::npos) {
        return std::nullopt;
      }
      request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    // Without Content-Length the body is taken as empty.
    std::string length = request.header("Content-Length");
    std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
    // The body gets one fixed deadline that further reads do not extend.
    Clock::time_point bodyDeadline = Clock::now() + kIOLimit;
    while (buffer.size() < bodySize) {
      if (!receive(bodyDeadline)) {
        return std::nullopt;
      }
    }
    // Bytes beyond Content-Length stay buffered as the start of the next request.
    request.body = buffer.substr(0, bodySize);
    buffer.erase(0, bodySize);
    return request;
  }
};

// The context is shared by every connection's SSL object. Its shared_ptr frees it with
// SSL_CTX_free, also when a later step of this constructor throws.
TlsTestServer::TlsTestServer(CertificatePair certificate) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    throw std::runtime_error("SSL_CTX_new failed");
  }
  context_ =
      std::shared_ptr<void>(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  // Clients offering only TLS 1.0 or 1.1 fail the handshake.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Partial writes let sendAll advance through its data. The moving-buffer mode allows a retried
  // write to pass a different pointer.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // check_private_key fails when the key does not belong to the loaded certificate.
  if (SSL_CTX_use_certificate_chain_file(context, certificate.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    throw std::runtime_error("cannot load " + certificate.certFile + " / " + certificate.keyFile);
  }
  // No callback argument is given; selectALPN reaches its record through each SSL object's app
  // data.
  SSL_CTX_set_alpn_select_cb(context, &selectALPN, nullptr);
}

TlsTestServer::~TlsTestServer() { stop(); }

// A second start without stop throws. stop resets listenSocket_ to -1, so the server can be
// started again.
void TlsTestServer::start(const std::string& address, int port) {
  if (listenSocket_ >= 0) {
    throw std::runtime_error("server already started");
  }
  // OpenSSL writes with write(2); a client that hung up must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  listenSocket_ = openListeningSocket(address, port);
  address_ = address;
  // With port 0 the kernel picks a free port, so the bound port is read back for url().
  port_ = boundPort(listenSocket_);
  // Cleared before the accept thread exists, so a restart after stop is not ended at once.
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TlsTestServer::stop() {
  if (listenSocket_ < 0) {
    return;
  }
  {
    // Setting the flag under mutex_ before notify_all means a sleepUnlessStopped caller cannot
    // check its predicate and then miss the wakeup.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  // The accept thread is joined first, so no connection thread is added after the list is swapped
  // out. Joining happens outside the lock because connection threads take mutex_ themselves.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connectionThreads_);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The listening socket closes only once every thread is joined.
  close(listenSocket_);
  listenSocket_ = -1;
}

std::string TlsTestServer::baseURL() const { return url("/"); }

std::string TlsTestServer::url(std::string_view path) const {
  return "https://" + hostAndPort(address_, port_) + std::string(path);
}

// The lambda holds its own copy of reply and returns it by value, so every request gets the same
// reply.
void TlsTestServer::setReply(const std::string& path, Reply reply) {
  setHandler(path, [reply](const RecordedRequest&) { return reply; });
}

// Setting a path again replaces its handler. Keys match the path without query exactly.
void TlsTestServer::setHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void TlsTestServer::setFallback(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

// serve reads this before each wait for a next request, so the change reaches connections already
// open.
void TlsTestServer::setKeepAliveTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepAliveTimeout_ = timeout;
}

// Returns a copy taken under the lock, so callers can read it while server threads keep appending.
std::vector<RecordedRequest> TlsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TlsTestServer::requestsFor(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  // Iterating the temporary copy lets each match be moved out rather than copied.
  for (RecordedRequest& request : requests()) {
    if (request.path() == path) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

void TlsTestServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void TlsTestServer::acceptLoop() {
  // A deadline about a year away serves as no timeout; the loop ends only through stopping_,
  // checked after each wait.
  const Clock::time_point never = Clock::now() + std::chrono::hours(24 * 365);
  for (;;) {
    bool readable = waitForSocket(listenSocket_, POLLIN, never, stopping_);
    if (stopping_) {
      return;
    }
    if (!readable) {
      continue;
    }
    // Connection expects a non-blocking socket; CLOEXEC keeps it from being inherited across exec.
    int socket = accept4(listenSocket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      continue;
    }
    int on = 1;
    // TCP_NODELAY keeps small writes, such as a lone reply head, from being held back by Nagle's
    // algorithm.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The pre-increment numbers connections from 1.
    int number = ++accepted_;
    // Guards connectionThreads_ against stop swapping it out; the lock is released at the end of
    // each pass.
    std::lock_guard<std::mutex> lock(mutex_);
    connectionThreads_.emplace_back([this, socket, number] { serve(socket, number); });
  }
}

// True when the whole duration passed, false when stop ended it. The predicate form also covers
// spurious wakeups and a flag already set.
bool TlsTestServer::sleepUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopSignal_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

// The request is recorded before its handler runs. The handler is copied so it runs outside the
// lock, which lets it call requests() or setReply, and a concurrent setHandler cannot destroy it.
Reply TlsTestServer::replyFor(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    auto found = handlers_.find(request.path());
    if (found != handlers_.end()) {
      handler = found->second;
    } else {
      handler = fallback_;
    }
  }
  // With neither a path handler nor a fallback, the reply is a plain-text 404.
  if (!handler) {
    return Reply::text(404, "not found\n");
  }
  return handler(request);
}

bool TlsTestServer::sendReply(Connection& connection, const Reply& reply) {
  std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
  bool chunked = reply.chunkSize > 0;
  // A generated body replaces body entirely; only its size goes into Content-Length.
  std::size_t bodySize = reply.generatedBodySize > 0 ? reply.generatedBodySize : body.size();
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
  }
  if (reply.gzip) {
    head += "Content-Encoding: gzip\r\n";
  }
  // A chunked reply has no Content-Length, since its chunk sizes give the length.
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                  : "Content-Length: " + std::to_string(bodySize) + "\r\n";
  if (reply.closeConnection) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  // A plain reply goes out as head and body in a single sendAll.
  if (reply.generatedBodySize == 0 && !chunked) {
    return connection.sendAll(head + body);  // one write: no wait for a delayed ACK
  }
  bool sent = connection.sendAll(head);
  if (reply.generatedBodySize > 0) {
    // The piece repeats a to z and is built once, then resent. A 40000-byte body goes out as
    // 16384, 16384 and 7232 bytes.
    std::string piece(16384, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) {
      piece[i] = static_cast<char>('a' + i % 26);
    }
    // stopping_ cuts a long generated body short, so stop does not wait for all of it.
    for (std::size_t left = bodySize; sent && left > 0 && !stopping_;) {
      std::size_t now = std::min(left, piece.size());
      sent = connection.sendAll(std::string_view(piece).substr(0, now));
      left -= now;
    }
  } else if (chunked) {
    // Each chunk is its hex size, CRLF, the data and CRLF. A 10-byte body with chunkSize 4 goes
    // out as chunks of 4, 4 and 2.
    for (std::size_t offset = 0; sent && offset < body.size(); offset += reply.chunkSize) {
      // A stop during a pause abandons the rest of the reply.
      if (reply.chunkInterval.count() > 0 && !sleepUnlessStopped(reply.chunkInterval)) {
        sent = false;
        break;
      }
      std::string_view piece = std::string_view(body).substr(offset, reply.chunkSize);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      sent = connection.sendAll(std::string(size) + std::string(piece) + "\r\n");
    }
    // The zero chunk ends the body, and an empty body sends only this. It is skipped after a
    // failed write.
    sent = sent && connection.sendAll("0\r\n\r\n");
  }
  return sent;
}

// alpnOffered is filled during SSL_accept through the app-data pointer. It lives on this stack
// until ssl is freed below.
void TlsTestServer::serve(int socket, int number) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_.get()));
  std::string alpnOffered;
  SSL_set_app_data(ssl, &alpnOffered);
  SSL_set_fd(ssl, socket);
  Connection connection(ssl, socket, stopping_);
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  // The client's port tells recorded requests apart by TCP connection. The address family decides
  // which sockaddr layout holds it.
  getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  int remotePort = peer.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);

  // A failed handshake skips the request loop but still frees the SSL object and closes the
  // socket.
  if (connection.handshake()) {
    ++handshakes_;
    // Read once after the handshake and copied into every request; null when the client sent no
    // server name.
    const char* serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    for (;;) {
      std::chrono::milliseconds idleLimit;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        idleLimit = keepAliveTimeout_;
      }
      std::optional<RecordedRequest> request = connection.readRequest(idleLimit);
      if (!request) {
        break;
      }
      request->connection = number;
      request->remotePort = remotePort;
      request->serverName = serverName != nullptr ? serverName : "";
      request->alpnOffered = alpnOffered;
      Reply reply = replyFor(*request);
      // A stop during the delay drops the reply and closes the connection.
      if (reply.delay.count() > 0 && !sleepUnlessStopped(reply.delay)) {
        break;
      }
      // The request is held until stop wakes the thread, or at most a day, then the connection
      // closes unanswered.
      if (reply.neverAnswer) {
        sleepUnlessStopped(std::chrono::hours(24));
        break;
      }
      bool sent = sendReply(connection, reply);
      // A failed write, or a close asked for by either side, ends the keep-alive loop.
      if (!sent || reply.closeConnection || lowerCase(request->header("Connection")) == "close") {
        break;
      }
    }
    // A single call sends close_notify without waiting for the client's.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(socket);
}

}  // namespace netcheck::tlstest
