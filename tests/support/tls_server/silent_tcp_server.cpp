/*
 * Accepts connections on a thread and keeps each accepted socket open without reading or writing,
 * so clients stall waiting for the server's first bytes. stop sets stopping_, joins that thread,
 * and only then closes the held sockets and the listener.
 */
#include "tls_server/silent_tcp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tls_server/listen_socket.h"

namespace netcheck::tlstest {

SilentTcpServer::~SilentTcpServer() { stop(); }

void SilentTcpServer::start(const std::string& address, int port) {
  if (listenSocket_ >= 0) {
    throw std::runtime_error("server already started");
  }
  listenSocket_ = openListeningSocket(address, port);
  address_ = address;
  port_ = boundPort(listenSocket_);
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void SilentTcpServer::stop() {
  if (listenSocket_ < 0) {
    return;
  }
  stopping_ = true;
  acceptThread_.join();
  // held_ is written only by the accept thread, so it is safe to read here, after the join, with
  // no lock.
  for (int socket : held_) {
    close(socket);
  }
  held_.clear();
  close(listenSocket_);
  listenSocket_ = -1;
}

std::string SilentTcpServer::baseURL() const {
  return "https://" + hostAndPort(address_, port_) + "/";
}

void SilentTcpServer::acceptLoop() {
  // The far deadline makes stopping_ the only exit from the wait.
  const auto never = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
  for (;;) {
    bool readable = waitForSocket(listenSocket_, POLLIN, never, stopping_);
    if (stopping_) {
      return;
    }
    if (!readable) {
      continue;
    }
    int socket = accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) {
      // accepted_ is atomic so the test thread can read the count while this thread runs.
      ++accepted_;
      held_.push_back(socket);
    }
  }
}

}  // namespace netcheck::tlstest
