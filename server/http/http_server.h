#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ip_address.h"
#include "http/message.h"
#include "http/metrics.h"
#include "http/router.h"
#include "http/tls_context.h"
#include "rules/ip_prefix.h"

namespace netcheck::server {

// What keeps one client from holding the server: each has a default that
// protects the host, named as the serve command's help names it.
struct TransportLimits {
  std::chrono::milliseconds headerTimeout{10'000};  // request headers, from connect or first byte
  std::chrono::milliseconds bodyTimeout{30'000};    // the body, from the end of its headers
  std::chrono::milliseconds idleTimeout{90'000};    // keep-alive wait for the next request
  // The client taking more of a reply: the longest wait for one write, and
  // the longest a whole reply may take.
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds replyTimeout{600'000};
  std::chrono::milliseconds handlerTimeout{60'000};  // a handler's answer, from the request's end
  std::size_t maxConnections = 10'000;
  // Per client address (an IPv6 client by its /64); trusted proxies are
  // not counted. A school's lab behind one NAT address stays far below.
  std::size_t maxConnectionsPerAddress = 1'000;
  std::uint32_t headerLimit = 16 * 1024;
  std::uint64_t bodyLimit = 1'048'576;
  // Request bodies held in memory at once, over all connections.
  std::uint64_t maxBodyMemory = 268'435'456;
  // After a refusal that ends the connection, what the client still sends
  // is read and dropped for this long at most, this long between reads at
  // most, and this much at most, so that it reads the refusal (nginx's
  // lingering_time and lingering_timeout).
  std::chrono::milliseconds lingerTime{30'000};
  std::chrono::milliseconds lingerReadTimeout{5'000};
  std::uint64_t lingerBytes = 8 * 1'048'576;
};

struct ServerSettings {
  TransportLimits limits;
  // Peers whose X-Forwarded-For is believed.
  std::vector<IPPrefix> trustedProxies;
  // Null: plain HTTP (behind a TLS proxy on the same host).
  std::shared_ptr<TlsContext> tls;
  // The reply to a request the transport refuses itself (400, 413, 431,
  // 501 for a transfer coding it does not implement, 503 when bodies in
  // flight fill --max-body-memory or a handler is late).
  std::function<HttpResponse(int status)> refusal;
};

// The HTTP/1.1 server: listeners, one session per connection with the
// limits above, requests routed to handlers, one log line per request.
// All client I/O is asynchronous on the I/O threads; handlers marked for
// the blocking pool run there.
class HttpServer {
 public:
  HttpServer(Router router, Metrics& metrics, ServerSettings settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address`:`port` (0: a free port). Returns the
  // bound port, or 0 and sets `why`.
  std::uint16_t listen(const IPAddress& address, std::uint16_t port, std::string& why);
  // Starts accepting, with `ioThreads` I/O threads and `blockingThreads`
  // for blocking handlers and `runBlocking` work.
  void start(int ioThreads, int blockingThreads);
  // Runs `work` on the blocking pool.
  void runBlocking(std::function<void()> work);

  // Stops accepting and closes idle connections; requests in flight are
  // answered, then their connections close.
  void beginShutdown();
  // Waits until every connection has closed or `limit` passed; true when
  // none is left.
  bool waitUntilClosed(std::chrono::milliseconds limit);
  // Ends what is left and joins the threads.
  void stop();

  std::size_t openConnections() const;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace netcheck::server
