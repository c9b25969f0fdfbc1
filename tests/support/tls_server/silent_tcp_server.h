#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netcheck::tlstest {

// A TCP listener that accepts connections and never sends a byte: a peer that
// hangs in the TLS handshake.
class SilentTcpServer {
 public:
  SilentTcpServer() = default;
  ~SilentTcpServer();
  SilentTcpServer(const SilentTcpServer&) = delete;
  SilentTcpServer& operator=(const SilentTcpServer&) = delete;

  // Binds the numeric `address` and `port` (0: a free port) in the calling
  // thread, then accepts from its own thread. Throws std::runtime_error on failure.
  void start(const std::string& address = "127.0.0.1", int port = 0);
  // Closes every accepted connection and the listener.
  void stop();

  int port() const { return port_; }
  // "https://ADDRESS:PORT/".
  std::string baseURL() const;
  int connectionsAccepted() const { return accepted_.load(); }

 private:
  void acceptLoop();

  std::string address_;
  int port_ = 0;
  int listenSocket_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::vector<int> held_;
};

}  // namespace netcheck::tlstest
