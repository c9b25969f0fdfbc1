#include "http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

namespace netcheck::testing {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);

int connectTo(const std::string& address, int port, std::string* why) {
  // OpenSSL writes with write(2): a server that closed first must fail the
  // write, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    *why = "not a numeric address: " + address;
    return -1;
  }
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{static_cast<long>(kConnectLimit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    *why = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

bool HttpReply::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return true;
  }
  return false;
}

TestConnection::~TestConnection() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (context_) SSL_CTX_free(static_cast<SSL_CTX*>(context_));
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<TestConnection> TestConnection::plain(const std::string& address, int port,
                                                      std::string* why) {
  int fd = connectTo(address, port, why);
  if (fd < 0) return nullptr;
  std::unique_ptr<TestConnection> connection(new TestConnection);
  connection->fd_ = fd;
  return connection;
}

std::unique_ptr<TestConnection> TestConnection::tls(const std::string& address, int port,
                                                    const TlsOptions& options, std::string* why) {
  int fd = connectTo(address, port, why);
  if (fd < 0) return nullptr;
  std::unique_ptr<TestConnection> connection(new TestConnection);
  connection->fd_ = fd;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  connection->context_ = context;
  if (options.minVersion) SSL_CTX_set_min_proto_version(context, options.minVersion);
  if (options.maxVersion) SSL_CTX_set_max_proto_version(context, options.maxVersion);
  if (options.minVersion && options.minVersion < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(context, 0);  // let the old protocol be offered at all
  }
  if (!options.caFile.empty()) {
    SSL_CTX_load_verify_locations(context, options.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  }
  if (!options.alpn.empty()) {
    std::string wire;
    for (const std::string& protocol : options.alpn) {
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(context);
  connection->ssl_ = ssl;
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, options.serverName.c_str());
  if (!options.caFile.empty()) SSL_set1_host(ssl, options.serverName.c_str());
  timeval limit{static_cast<long>(kConnectLimit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    char text[256] = "handshake failed";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    *why = text;
    return nullptr;
  }
  return connection;
}

bool TestConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = 0;
    if (ssl_) {
      n = SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TestConnection::setReadPace(std::size_t bytes, std::chrono::milliseconds gap) {
  readBytes_ = std::min<std::size_t>(bytes, 16384);
  readGap_ = gap;
  int size = static_cast<int>(bytes);
  // setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int TestConnection::readSome(std::chrono::steady_clock::time_point deadline) {
  char chunk[16384];
  if (readGap_.count() > 0) std::this_thread::sleep_for(readGap_);
  for (;;) {
    bool pending = ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
    if (!pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
    }
    int n = 0;
    if (ssl_) {
      n = SSL_read(static_cast<SSL*>(ssl_), chunk, static_cast<int>(readBytes_));
      if (n <= 0) {
        int error = SSL_get_error(static_cast<SSL*>(ssl_), n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
        return 0;
      }
    } else {
      n = static_cast<int>(::recv(fd_, chunk, readBytes_, 0));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }
}

std::optional<HttpReply> TestConnection::readReply(std::chrono::milliseconds limit, bool toHead) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end = std::string::npos;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (readSome(deadline) <= 0) return std::nullopt;
  }
  HttpReply reply;
  std::string head = buffer_.substr(0, end);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  std::size_t space = statusLine.find(' ');
  if (space == std::string::npos) return std::nullopt;
  reply.version = statusLine.substr(0, space);
  reply.status = std::atoi(statusLine.c_str() + space + 1);
  std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    std::size_t next = head.find("\r\n", at);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(at, next - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    at = next + 2;
  }
  buffer_.erase(0, end + 4);
  if (reply.status == 100 || toHead) return reply;
  if (reply.header("Transfer-Encoding") == "chunked") {
    if (!readChunkedBody(reply, deadline)) return std::nullopt;
    return reply;
  }
  std::size_t length = std::strtoull(reply.header("Content-Length").c_str(), nullptr, 10);
  while (buffer_.size() < length) {
    if (readSome(deadline) <= 0) return std::nullopt;
  }
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool TestConnection::readChunkedBody(HttpReply& reply,
                                     std::chrono::steady_clock::time_point deadline) {
  reply.chunks = 0;
  for (;;) {
    std::size_t lineEnd = std::string::npos;
    while ((lineEnd = buffer_.find("\r\n")) == std::string::npos) {
      if (readSome(deadline) <= 0) return false;
    }
    char* sizeEnd = nullptr;
    std::size_t size = std::strtoull(buffer_.c_str(), &sizeEnd, 16);
    if (sizeEnd == buffer_.c_str()) return false;
    while (buffer_.size() < lineEnd + 2 + size + 2) {
      if (readSome(deadline) <= 0) return false;
    }
    if (buffer_.compare(lineEnd + 2 + size, 2, "\r\n") != 0) return false;
    reply.body += buffer_.substr(lineEnd + 2, size);
    buffer_.erase(0, lineEnd + 2 + size + 2);
    if (size == 0) return true;  // the last chunk; no trailer fields are expected
    ++reply.chunks;
  }
}

bool TestConnection::waitForClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int n = readSome(deadline);
    if (n == 0) return true;
    if (n < 0) return false;
    buffer_.clear();
  }
}

std::optional<std::string> TestConnection::readUntilClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int n = readSome(deadline);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
  }
  std::string rest = std::move(buffer_);
  buffer_.clear();
  return rest;
}

std::string TestConnection::alpn() const {
  if (!ssl_) return {};
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string TestConnection::tlsVersion() const {
  return ssl_ ? SSL_get_version(static_cast<SSL*>(ssl_)) : "";
}

std::string TestConnection::peerSubject() const {
  if (!ssl_) return {};
  X509* certificate = SSL_get1_peer_certificate(static_cast<SSL*>(ssl_));
  if (!certificate) return {};
  char text[512];
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  X509_free(certificate);
  return text;
}

std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: report.netcheck.example\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace netcheck::testing
