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

  // Destroyed in reverse: the pool's pending work first, then the I/O
  // context with the sessions it holds, then the state above they use.
  boost::asio::io_context io;
  std::optional<boost::asio::thread_pool> blocking;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  std::vector<std::thread> ioThreads;
};

// Starts serving one accepted connection from `peer`.
void startSession(HttpServer::Core& core, boost::asio::ip::tcp::socket socket, IPAddress peer);

}  // namespace netcheck::server
