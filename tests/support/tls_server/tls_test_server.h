#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tls_server/test_certificates.h"

namespace netcheck::tlstest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One reply of the server, sent as HTTP/1.1.
struct Reply {
  int status = 200;
  std::string body;
  HeaderList headers;                  // extra header lines (Content-Type, Location, ...)
  bool gzip = false;                   // body sent gzip-compressed, "Content-Encoding: gzip"
  bool closeConnection = false;        // "Connection: close", then the connection is closed
  std::chrono::milliseconds delay{0};  // wait before the status line
  bool neverAnswer = false;            // the request is held unanswered until stop()
  std::size_t chunkSize = 0;           // > 0: chunked transfer coding in pieces of this size
  std::chrono::milliseconds chunkInterval{0};  // pause before each chunk (a trickle)
  std::size_t generatedBodySize = 0;           // > 0: a body of this many bytes made while sending

  // A reply with "Content-Type: application/json".
  static Reply json(int status, std::string body);
  // A reply with "Content-Type: text/plain; charset=utf-8".
  static Reply text(int status, std::string body);
  // A redirect with a Location header.
  static Reply redirect(int status, std::string location);
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order received, names as sent
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on
  int remotePort = 0;
  std::string serverName;   // the TLS server name the client sent (SNI), or empty
  std::string alpnOffered;  // the client's ALPN list, comma-separated

  // The target without its query.
  std::string path() const;
  // The first value of header `name` (any letter case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // "Name: value" lines in order, names lower-cased, for comparing whole header sets.
  std::vector<std::string> headerLines() const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A real TLS server speaking HTTP/1.1 with keep-alive. Every request is recorded
// before it is answered. Paths without a reply get 404.
class TlsTestServer {
 public:
  explicit TlsTestServer(CertificatePair certificate);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // Binds and listens on the numeric `address` and `port` (0: a free port) in the
  // calling thread, so in its network namespace, then serves from the server's
  // own threads. Throws std::runtime_error on failure.
  void start(const std::string& address = "127.0.0.1", int port = 0);
  // Ends held and delayed replies, closes every connection and joins the threads.
  void stop();

  int port() const { return port_; }
  // "https://ADDRESS:PORT/".
  std::string baseURL() const;
  // "https://ADDRESS:PORT" followed by `path`.
  std::string url(std::string_view path) const;

  // Every request for `path` (the target without query) gets `reply`.
  void setReply(const std::string& path, Reply reply);
  // Every request for `path` is answered by `handler` (called on a server thread).
  void setHandler(const std::string& path, Handler handler);
  // Answers paths that have no reply of their own.
  void setFallback(Handler handler);
  // How long an idle connection waits for its next request (default 120 s).
  void setKeepAliveTimeout(std::chrono::milliseconds timeout);

  std::vector<RecordedRequest> requests() const;
  // Requests recorded for `path`.
  std::vector<RecordedRequest> requestsFor(std::string_view path) const;
  void clearRequests();
  // TCP connections accepted and TLS handshakes completed so far.
  int connectionsAccepted() const { return accepted_.load(); }
  int handshakes() const { return handshakes_.load(); }

 private:
  struct Connection;
  void acceptLoop();
  void serve(int socket, int number);
  Reply replyFor(const RecordedRequest& request);
  bool sendReply(Connection& connection, const Reply& reply);
  bool sleepUnlessStopped(std::chrono::milliseconds duration);

  std::shared_ptr<void> context_;  // SSL_CTX
  std::string address_;
  int port_ = 0;
  int listenSocket_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable stopSignal_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::chrono::milliseconds keepAliveTimeout_{120000};
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connectionThreads_;
};

}  // namespace netcheck::tlstest
