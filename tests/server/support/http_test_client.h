#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::testing {

// One reply as the client read it.
struct HttpReply {
  std::string version;  // of the status line: "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int chunks = -1;  // the body's chunks when it came chunked; -1 otherwise

  // The first value of header `name` (any letter case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// How a TLS connection is made.
struct TlsOptions {
  std::string caFile;  // trusted CA; empty: no verification
  std::string serverName = "localhost";
  int minVersion = 0;  // TLS1_2_VERSION, ...; 0: the library's default
  int maxVersion = 0;
  std::vector<std::string> alpn = {"http/1.1"};
};

// A client connection that sends exactly the bytes the test gives, TLS or
// plain, with every read bounded in time. A reply's body is read by its
// Content-Length or, when it comes chunked, chunk by chunk.
class TestConnection {
 public:
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  // nullptr with `why` set when connecting or the handshake fails.
  static std::unique_ptr<TestConnection> tls(const std::string& address, int port,
                                             const TlsOptions& options, std::string* why);
  static std::unique_ptr<TestConnection> plain(const std::string& address, int port,
                                               std::string* why);

  // False when the peer has closed or the bytes could not be written.
  bool send(std::string_view bytes);
  // The next reply (an interim 100 too); nullopt when the connection ends
  // or `limit` passes first. A reply to HEAD has no body whatever its length.
  std::optional<HttpReply> readReply(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                     bool toHead = false);
  // Waits until the server closes the connection; false when `limit` passed.
  bool waitForClose(std::chrono::milliseconds limit);
  // Reads from now on as a slow link would: at most `bytes` at a time,
  // waiting `gap` before each read.
  void setReadPace(std::size_t bytes, std::chrono::milliseconds gap);

  // What the server sends until it closes the connection (after what was
  // read already); nullopt when `limit` passes first.
  std::optional<std::string> readUntilClose(std::chrono::milliseconds limit);

  // The protocol ALPN chose ("" when none) and the TLS version ("TLSv1.3").
  std::string alpn() const;
  std::string tlsVersion() const;
  // The subject of the server's certificate, one line.
  std::string peerSubject() const;

 private:
  TestConnection() = default;
  // Reads a chunked body into `reply`; false when the connection ends first.
  bool readChunkedBody(HttpReply& reply, std::chrono::steady_clock::time_point deadline);
  // Reads what is there within `limit` into the buffer; 0 on close, -1 on timeout.
  int readSome(std::chrono::steady_clock::time_point deadline);

  std::size_t readBytes_ = 16384;
  std::chrono::milliseconds readGap_{0};
  int fd_ = -1;
  void* ssl_ = nullptr;      // SSL*
  void* context_ = nullptr;  // SSL_CTX*
  std::string buffer_;
};

// A GET or POST request text with Host and, for a body, Content-Length.
std::string requestText(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::string_view body = {});

}  // namespace netcheck::testing
