#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netcheck::tlstest {

// A small HTTP proxy that only tunnels CONNECT requests, and only to numeric
// loopback addresses: it never looks up a name. Every request line is recorded.
class ConnectProxy {
 public:
  ConnectProxy() = default;
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Binds the numeric `address` and `port` (0: a free port) in the calling
  // thread, then serves from its own threads. Throws std::runtime_error on failure.
  void start(const std::string& address = "127.0.0.1", int port = 0);
  // Ends every tunnel and joins the threads.
  void stop();

  int port() const { return port_; }
  // "http://ADDRESS:PORT", the form a proxy variable takes.
  std::string url() const;
  // The targets of the CONNECT requests received ("127.0.0.1:4433").
  std::vector<std::string> connectTargets() const;
  // Every request line received, CONNECT or not.
  std::vector<std::string> requestLines() const;

 private:
  void acceptLoop();
  void serve(int client);
  void relay(int client, int server);

  std::string address_;
  int port_ = 0;
  int listenSocket_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> connectTargets_;
  std::vector<std::string> requestLines_;
};

}  // namespace netcheck::tlstest
