/*
 * Runs a test HTTP proxy. start binds a listener and launches acceptLoop, which gives each
 * accepted client its own thread running serve. serve reads the request head, records the request
 * line under mutex_, and answers a non-CONNECT request or a non-loopback target with an error
 * status. Otherwise it connects and hands both sockets to relay, which copies bytes until a side
 * closes or stopping_ is set. stop sets that flag and joins the accept thread and then every
 * tunnel thread; each wait polls in short slices so it notices the flag.
 */
#include "tls_server/connect_proxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "tls_server/listen_socket.h"

namespace netcheck::tlstest {
namespace {

using Clock = std::chrono::steady_clock;
// Time a client gets to finish its request head before the connection is dropped.
constexpr std::chrono::seconds kHeadLimit{10};

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; any failure just stops sending, with no
// error reported.
void sendText(int socket, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t result = send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (result <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(result);
  }
}

// Splits "host:port" or "[v6]:port"; false when it is not that shape.
bool splitTarget(const std::string& target, std::string& host, std::string& port) {
  // The last colon is used so IPv6 colons stay in the host: "[::1]:4433" gives host "::1" and port
  // "4433", while ":4433" is rejected because the colon is at 0.
  std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return false;
  }
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

// A blocking connection to a numeric address, or -1.
int connectNumeric(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // The numeric flags keep getaddrinfo from any name lookup; only the first result is tried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return -1;
  }
  int socket = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (socket >= 0 && connect(socket, found->ai_addr, found->ai_addrlen) != 0) {
    close(socket);
    socket = -1;
  }
  freeaddrinfo(found);
  return socket;
}

}  // namespace

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::start(const std::string& address, int port) {
  if (listenSocket_ >= 0) {
    throw std::runtime_error("proxy already started");
  }
  listenSocket_ = openListeningSocket(address, port);
  address_ = address;
  // With port 0 the kernel picks the port, and boundPort reads back the real number.
  port_ = boundPort(listenSocket_);
  // Reset so that a proxy stopped earlier can be started again.
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ConnectProxy::stop() {
  if (listenSocket_ < 0) {
    return;
  }
  stopping_ = true;
  // The accept thread is joined first, so no new tunnel thread can be added after the swap below.
  acceptThread_.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are joined outside the lock, because serve takes mutex_ to record its request
    // and joining while holding the lock could deadlock.
    tunnels.swap(tunnels_);
  }
  for (std::thread& tunnel : tunnels) {
    tunnel.join();
  }
  close(listenSocket_);
  listenSocket_ = -1;
}

std::string ConnectProxy::url() const { return "http://" + hostAndPort(address_, port_); }

std::vector<std::string> ConnectProxy::connectTargets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connectTargets_;
}

std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestLines_;
}

void ConnectProxy::acceptLoop() {
  // A deadline a year away leaves stopping_ as the only way out of the wait.
  const auto never = Clock::now() + std::chrono::hours(24 * 365);
  for (;;) {
    bool readable = waitForSocket(listenSocket_, POLLIN, never, stopping_);
    if (stopping_) {
      return;
    }
    if (!readable) {
      continue;
    }
    // The listener is non-blocking, so a connection that is already gone gives an error here and
    // the loop simply waits again.
    int client = accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  Clock::time_point deadline = Clock::now() + kHeadLimit;
  // The head is read until a blank line, capped near 16 KiB. A recv can return bytes past the
  // blank line; those are kept as `early`.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (!waitForSocket(client, POLLIN, deadline, stopping_)) {
      close(client);
      return;
    }
    char chunk[4096];
    ssize_t received = recv(client, chunk, sizeof chunk, 0);
    if (received <= 0) {
      close(client);
      return;
    }
    head.append(chunk, static_cast<std::size_t>(received));
  }
  std::size_t headEnd = head.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    close(client);
    return;
  }
  std::string requestLine = head.substr(0, head.find("\r\n"));
  std::string early = head.substr(headEnd + 4);  // tunnel bytes sent before our answer
  std::string method = requestLine.substr(0, requestLine.find(' '));
  std::size_t targetStart = requestLine.find(' ') + 1;
  std::string target =
      requestLine.substr(targetStart, requestLine.find(' ', targetStart) - targetStart);
  {
    // Recorded before any check, so refused and non-CONNECT requests also show up in requestLines.
    std::lock_guard<std::mutex> lock(mutex_);
    requestLines_.push_back(requestLine);
    if (method == "CONNECT") {
      connectTargets_.push_back(target);
    }
  }
  std::string host;
  std::string port;
  if (method != "CONNECT") {
    sendText(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    close(client);
    return;
  }
  if (!splitTarget(target, host, port) || !isNumericAddress(host) || !isLoopbackAddress(host)) {
    sendText(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    close(client);
    return;
  }
  int server = connectNumeric(host, port);
  if (server < 0) {
    sendText(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    close(client);
    return;
  }
  sendText(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes the client sent right after its head, such as a TLS ClientHello, reach the server only
  // after the 200 has gone out.
  sendText(server, early);
  relay(client, server);
  close(server);
  close(client);
}

// Copies bytes both ways until either side closes or the proxy stops.
void ConnectProxy::relay(int client, int server) {
  char chunk[16384];
  while (!stopping_) {
    pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The 50 ms timeout lets the loop see stopping_ even on an idle tunnel.
    int ready = poll(entries, 2, 50);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      ssize_t received = recv(entries[i].fd, chunk, sizeof chunk, 0);
      // A zero or failed read on either side ends both directions, and serve then closes both
      // sockets.
      if (received <= 0) {
        return;
      }
      sendText(i == 0 ? server : client, std::string(chunk, static_cast<std::size_t>(received)));
    }
  }
}

}  // namespace netcheck::tlstest
