#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace netcheck::tlstest {

// A listening TCP socket on the numeric `address` and `port` (0: any free port),
// created in the calling thread so it lives in that thread's network namespace.
// The socket is non-blocking. Throws std::runtime_error on failure.
int openListeningSocket(const std::string& address, int port);

// The local port a socket is bound to.
int boundPort(int socket);

// A URL authority for `address` and `port`: brackets around an IPv6 address.
std::string hostAndPort(const std::string& address, int port);

// Whether `address` is a numeric IPv4 or IPv6 address.
bool isNumericAddress(const std::string& address);

// Whether the numeric `address` is a loopback address (127/8 or ::1).
bool isLoopbackAddress(const std::string& address);

// Waits until `socket` is ready for `events` (poll flags); false on timeout or
// when `stopping` turns true (checked every 50 ms).
bool waitForSocket(int socket, short events, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>& stopping);

}  // namespace netcheck::tlstest
