#include "dnsprobe/pinned_udp_sockets.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace netcheck {
namespace {

constexpr std::uint16_t kDNSPort = 53;

// The failures the socket functions below report themselves.
enum class SocketFault { kNotUDP, kWouldBlock, kNoOption };

// Linux may OR creation flags into the upper bits of the type; the kind is in the low bits.
constexpr int kSocketKindMask = 0xf;

// Datagrams dropped in one read before c-ares is told to come back later,
// so that a flood cannot hold the event loop past its own deadline.
constexpr int kMaxDroppedPerRead = 10000;

PinnedSockets& socketsOf(void* userData) { return *static_cast<PinnedSockets*>(userData); }

const NameServerTarget& targetOf(void* userData) { return socketsOf(userData).target; }

#if defined(_WIN32)
// c-ares reads a failure's cause from WSAGetLastError() on Windows.
void setSocketError(SocketFault fault) {
  switch (fault) {
    case SocketFault::kNotUDP: WSASetLastError(WSAEPROTONOSUPPORT); break;
    case SocketFault::kWouldBlock: WSASetLastError(WSAEWOULDBLOCK); break;
    case SocketFault::kNoOption: WSASetLastError(WSAENOPROTOOPT); break;
  }
}

// Not inherited by a program started meanwhile (route.exe).
bool makeNonBlockingAndPrivate(ares_socket_t fd) {
  u_long nonBlocking = 1;
  if (ioctlsocket(fd, FIONBIO, &nonBlocking) != 0) return false;
  return SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0) != FALSE;
}

int closeSocketNow(ares_socket_t fd) { return closesocket(fd); }
#else
void setSocketError(SocketFault fault) {
  switch (fault) {
    case SocketFault::kNotUDP: errno = EPROTONOSUPPORT; break;
    case SocketFault::kWouldBlock: errno = EAGAIN; break;
    case SocketFault::kNoOption: errno = ENOSYS; break;
  }
}

bool makeNonBlockingAndPrivate(ares_socket_t fd) {
  int statusFlags = fcntl(fd, F_GETFL);
  if (statusFlags < 0) return false;
  if (fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) < 0) return false;
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

int closeSocketNow(ares_socket_t fd) { return close(fd); }
#endif

// Only UDP: a request for a TCP socket (truncated answer, or a server asking
// for TCP) fails, so no query ever travels over TCP.
ares_socket_t openUDPSocket(int /*domain*/, int type, int /*protocol*/, void* userData) {
  if ((type & kSocketKindMask) != SOCK_DGRAM) {
    setSocketError(SocketFault::kNotUDP);
    return ARES_SOCKET_BAD;
  }
  ares_socket_t fd = socket(targetOf(userData).address.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == ARES_SOCKET_BAD) return ARES_SOCKET_BAD;
  if (!makeNonBlockingAndPrivate(fd)) {
    closeSocketNow(fd);
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int closeSocket(ares_socket_t fd, void* /*userData*/) { return closeSocketNow(fd); }

// Connecting a UDP socket sends nothing and returns at once, so no time
// limit is needed for it; it also makes the kernel drop datagrams from any
// other source.
int connectToTarget(ares_socket_t fd, const sockaddr* /*requested*/, ares_socklen_t /*length*/,
                    void* userData) {
  const NameServerTarget& target = targetOf(userData);
  return connect(fd, reinterpret_cast<const sockaddr*>(&target.address),
                 static_cast<int>(target.length));
}

// The next datagram that answers a query in flight, as the screen lets it through.
ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void* userData) {
  ReplyScreen& replies = socketsOf(userData).replies;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (int dropped = 0; dropped < kMaxDroppedPerRead; ++dropped) {
    ares_socklen_t offered = fromLength != nullptr ? *fromLength : 0;
    ares_ssize_t received =
        recvfrom(fd, static_cast<char*>(buffer), static_cast<int>(size), flags, from, fromLength);
    if (received < 0) return received;
    std::size_t passed = replies.screen(bytes, static_cast<std::size_t>(received), size);
    if (passed > 0) return static_cast<ares_ssize_t>(passed);
    if (fromLength != nullptr) *fromLength = offered;
  }
  setSocketError(SocketFault::kWouldBlock);
  return -1;
}

#if ARES_VERSION >= 0x012200
// c-ares 1.34 and later: the socket-function interface that replaced the
// old one, which these versions mark deprecated.

// No socket option is needed; c-ares carries on without any it asks for.
int refuseOption(ares_socket_t, ares_socket_opt_t, const void*, ares_socklen_t, void*) {
  setSocketError(SocketFault::kNoOption);
  return -1;
}

int connectToTargetEx(ares_socket_t fd, const sockaddr* requested, ares_socklen_t length,
                      unsigned int /*flags*/, void* userData) {
  return connectToTarget(fd, requested, length, userData);
}

// The socket is connected, so the datagram goes to the target whatever address is named.
ares_ssize_t sendTo(ares_socket_t fd, const void* buffer, size_t length, int flags,
                    const sockaddr* /*address*/, ares_socklen_t /*addressLength*/, void* userData) {
  ares_ssize_t sent =
      send(fd, static_cast<const char*>(buffer), static_cast<int>(length), flags);
  if (sent == static_cast<ares_ssize_t>(length)) {
    socketsOf(userData).replies.noteQuery(static_cast<const std::uint8_t*>(buffer), length);
  }
  return sent;
}

int localAddress(ares_socket_t fd, sockaddr* address, ares_socklen_t* length, void* /*userData*/) {
  return getsockname(fd, address, length);
}

const ares_socket_functions_ex kPinnedUDPSockets = {
    1,  // the interface's version
    ARES_SOCKFUNC_FLAG_NONBLOCKING,
    openUDPSocket,
    closeSocket,
    refuseOption,
    connectToTargetEx,
    receiveFrom,
    sendTo,
    localAddress,
    nullptr,  // no bind
    nullptr,  // no interface names
    nullptr,
};
#else
ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void* userData) {
  std::vector<std::uint8_t> message;
  for (int i = 0; i < count; ++i) {
    const auto* base = static_cast<const std::uint8_t*>(parts[i].iov_base);
    message.insert(message.end(), base, base + parts[i].iov_len);
  }
  ares_ssize_t sent = send(fd, message.data(), message.size(), 0);
  if (sent == static_cast<ares_ssize_t>(message.size())) {
    socketsOf(userData).replies.noteQuery(message.data(), message.size());
  }
  return sent;
}

const ares_socket_functions kPinnedUDPSockets = {openUDPSocket, closeSocket, connectToTarget,
                                                 receiveFrom, sendVector};
#endif

}  // namespace

std::optional<NameServerTarget> nameServerTarget(std::string_view dnsServer) {
  auto ip = parseIP(dnsServer);
  if (!ip) return std::nullopt;
  NameServerTarget target;
  target.ip = *ip;
  target.length = socketAddressFor(*ip, kDNSPort, target.address);
  return target;
}

int pinSocketsToTarget(ares_channel channel, PinnedSockets& sockets) {
  void* userData = &sockets;
#if ARES_VERSION >= 0x012200
  return ares_set_socket_functions_ex(channel, &kPinnedUDPSockets, userData);
#else
  ares_set_socket_functions(channel, &kPinnedUDPSockets, userData);
  return ARES_SUCCESS;
#endif
}

}  // namespace netcheck
