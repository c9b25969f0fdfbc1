#pragma once

// What the listener and the sessions share; internal to the transport.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/http_server.h"

namespace netcheck::server {

// Each connection lives on one I/O context, run by one thread: its
// handlers never run at once, so it needs no strand and no polymorphic
// executor.
using IoExecutor = boost::asio::io_context::executor_type;
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;

// A connection as the server tracks it.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection unless a request is being read or answered.
  virtual void closeIfIdle() = 0;
};

// Bytes of request bodies held in memory, against a limit.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes `bytes` when they fit in what is left; false (nothing taken) otherwise.
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

struct HttpServer::Core {
  Core(Router r, Metrics& m, ServerSettings s)
      : router(std::move(r)),
        metrics(m),
        settings(std::move(s)),
        bodyBudget(settings.limits.maxBodyMemory) {}

  void addSession(SessionBase* session);
  void removeSession(SessionBase* session);
  // Counts a new connection from `peer` against the limits; false when it
  // must be closed at once.
  bool admitConnection(const IPAddress& peer);
  // Its connection has closed.
  void releaseConnection(const IPAddress& peer);
  // Logs one warning per peer (up to a bounded number of peers) that sends
  // X-Forwarded-For without being a trusted proxy.
  void warnUntrustedForwarder(const IPAddress& peer);

  Router router;
  Metrics& metrics;
  ServerSettings settings;
  std::atomic<bool> stopping{false};

  std::mutex sessionsMutex;
  std::condition_variable sessionsChanged;
  std::unordered_set<SessionBase*> sessions;
  // Open connections by address key (IPv4 address, IPv6 /64).
  std::unordered_map<std::string, std::size_t> connectionsByAddress;

  BodyBudget bodyBudget;

  std::mutex warnedMutex;
  std::unordered_set<std::string> warnedForwarders;

  // The I/O context of the next accepted connection, taken in turn.
  boost::asio::io_context& nextSessionContext();

  // Each I/O thread runs a context of its own, so that the threads do not
  // share one scheduler's queue and lock: `io` (which also holds the
  // listeners) and one more per further thread.
  //
  // Destroyed in reverse: the pool's pending work first, then `io` with its
  // sessions and the accept in progress (whose new socket already belongs
  // to one of `moreIo`), then `moreIo` with theirs, then the state above.
  std::vector<std::unique_ptr<boost::asio::io_context>> moreIo;
  boost::asio::io_context io{1};
  std::atomic<std::size_t> sessionsStarted{0};
  std::optional<boost::asio::thread_pool> blocking;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  std::vector<std::thread> ioThreads;
};

// Starts serving one accepted connection from `peer`.
void startSession(HttpServer::Core& core, SessionSocket socket, IPAddress peer);

}  // namespace netcheck::server
