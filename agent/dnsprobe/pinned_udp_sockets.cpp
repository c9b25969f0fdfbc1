#include "dnsprobe/pinned_udp_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netcheck {
namespace {

constexpr std::uint16_t kDNSPort = 53;

// Linux may OR creation flags into the upper bits of the type; the kind is in the low bits.
constexpr int kSocketKindMask = 0xf;

const NameServerTarget& targetOf(void* userData) {
  return *static_cast<const NameServerTarget*>(userData);
}

bool makeNonBlockingAndPrivate(int fd) {
  int statusFlags = fcntl(fd, F_GETFL);
  if (statusFlags < 0) return false;
  if (fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) < 0) return false;
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Only UDP: a request for a TCP socket (truncated answer, or a server asking
// for TCP) fails, so no query ever travels over TCP.
ares_socket_t openUDPSocket(int /*domain*/, int type, int /*protocol*/, void* userData) {
  if ((type & kSocketKindMask) != SOCK_DGRAM) {
    errno = EPROTONOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  int fd = socket(targetOf(userData).address.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return ARES_SOCKET_BAD;
  if (!makeNonBlockingAndPrivate(fd)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int closeSocket(ares_socket_t fd, void* /*userData*/) { return close(fd); }

// Connecting a UDP socket sends nothing and returns at once, so no time
// limit is needed for it; it also makes the kernel drop datagrams from any
// other source.
int connectToTarget(ares_socket_t fd, const sockaddr* /*requested*/, ares_socklen_t /*length*/,
                    void* userData) {
  const NameServerTarget& target = targetOf(userData);
  return connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void* /*userData*/) {
  return recvfrom(fd, buffer, size, flags, from, fromLength);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void* /*userData*/) {
  return writev(fd, parts, count);
}

const ares_socket_functions kPinnedUDPSockets = {openUDPSocket, closeSocket, connectToTarget,
                                                 receiveFrom, sendVector};

}  // namespace

std::optional<NameServerTarget> nameServerTarget(std::string_view dnsServer) {
  auto ip = parseIP(dnsServer);
  if (!ip) return std::nullopt;
  NameServerTarget target;
  target.ip = *ip;
  target.length = socketAddressFor(*ip, kDNSPort, target.address);
  return target;
}

void pinSocketsToTarget(ares_channel channel, const NameServerTarget& target) {
  ares_set_socket_functions(channel, &kPinnedUDPSockets, const_cast<NameServerTarget*>(&target));
}

}  // namespace netcheck
