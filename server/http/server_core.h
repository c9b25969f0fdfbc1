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
#include <unordered_set>
#include <vector>

#include "http/http_server.h"

namespace netcheck::server {

// A connection as the server tracks it.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection unless a request is being read or answered.
  virtual void closeIfIdle() = 0;
};

struct HttpServer::Core {
  Core(Router r, Metrics& m, ServerSettings s)
      : router(std::move(r)), metrics(m), settings(std::move(s)) {}

  void addSession(SessionBase* session);
  void removeSession(SessionBase* session);

  Router router;
  Metrics& metrics;
  ServerSettings settings;
  std::atomic<bool> stopping{false};

  std::mutex sessionsMutex;
  std::condition_variable sessionsChanged;
  std::unordered_set<SessionBase*> sessions;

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
void startSession(HttpServer::Core& core, boost::asio::ip::tcp::socket socket, IPAddress peer);

}  // namespace netcheck::server
