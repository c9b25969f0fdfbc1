/*
 * Socket helpers shared by the test servers: opening a non-blocking listener on a numeric address,
 * reading back its port, formatting and classifying addresses, and a poll wait that a stop flag
 * can cut short. The servers pair openListeningSocket with boundPort to learn a port the kernel
 * chose, and use waitForSocket in their accept and read loops.
 */
#include "tls_server/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

namespace netcheck::tlstest {

int openListeningSocket(const std::string& address, int port) {
  addrinfo hints{};
  // With the numeric-only flags, a name such as "localhost" fails here rather than being looked
  // up.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int error = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (error != 0 || found == nullptr) {
    throw std::runtime_error("not a numeric address: " + address);
  }
  int socket = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        found->ai_protocol);
  if (socket < 0) {
    freeaddrinfo(found);
    throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  }
  int on = 1;
  // SO_REUSEADDR lets a fixed port be bound again while an earlier connection on it is still in
  // TIME_WAIT.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6) {
    // V6ONLY keeps an IPv6 listener such as one on "::" from also taking IPv4 connections.
    setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  int bound = bind(socket, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (bound != 0 || listen(socket, 64) != 0) {
    // errno is saved before close can change it.
    std::string cause = std::strerror(errno);
    close(socket);
    throw std::runtime_error("bind/listen " + hostAndPort(address, port) + ": " + cause);
  }
  return socket;
}

int boundPort(int socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    // Returns 0 when getsockname fails.
    return 0;
  }
  if (local.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

std::string hostAndPort(const std::string& address, int port) {
  if (address.find(':') != std::string::npos) {
    return "[" + address + "]:" + std::to_string(port);
  }
  return address + ":" + std::to_string(port);
}

bool isNumericAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

bool isLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

bool waitForSocket(int socket, short events, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>& stopping) {
  using namespace std::chrono;
  for (;;) {
    if (stopping.load()) {
      return false;
    }
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd entry{socket, events, 0};
    // Polls in slices of at most 50 ms so `stopping` is rechecked; after EINTR the loop just
    // continues with the time that is left.
    int ready = poll(&entry, 1, static_cast<int>(std::min<long>(left, 50)));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace netcheck::tlstest
