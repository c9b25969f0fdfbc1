#include <ares.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/ip_address.h"
#include "dnsprobe/answer_format.h"
#include "dnsprobe/dnsprobe.h"
#include "dnsprobe/lookup_result.h"
#include "dnsprobe/pinned_udp_sockets.h"

namespace netcheck {
namespace {

// Each query type gives up after kTries tries; c-ares doubles the time-out of
// each retry, so a type never answered ends after 1 s + 2 s = 3 s.
constexpr int kTryTimeoutMs = 1000;
constexpr int kTries = 2;

// Far beyond c-ares' own give-up time; only a fault could reach these.
constexpr auto kEventLoopGuard = std::chrono::seconds(15);
constexpr int kMaxEventRounds = 100000;

// A socket c-ares wants polled, and for what.
struct WatchedSocket {
  ares_socket_t fd = ARES_SOCKET_BAD;
  bool readable = false;
  bool writable = false;
};

// The sockets c-ares wants polled and the two lookups in flight on them.
struct Lookup {
  std::vector<WatchedSocket> sockets;
  FamilyLookup ipv4;
  FamilyLookup ipv6;

  bool finished() const { return ipv4.finished && ipv6.finished; }
};

struct ChannelDestroyer {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDestroyer>;

// Keeps `sockets` equal to the set c-ares wants polled.
void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& sockets = static_cast<Lookup*>(data)->sockets;
  auto found = std::find_if(sockets.begin(), sockets.end(),
                            [fd](const WatchedSocket& s) { return s.fd == fd; });
  if (!readable && !writable) {
    if (found != sockets.end()) sockets.erase(found);
    return;
  }
  if (found == sockets.end()) {
    sockets.push_back({fd, readable != 0, writable != 0});
    return;
  }
  found->readable = readable != 0;
  found->writable = writable != 0;
}

// Ends one family's lookup with its status and addresses, in the order c-ares gives them.
void onAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& family = *static_cast<FamilyLookup*>(arg);
  family.finished = true;
  family.status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    if (auto ip = ipFromSockaddr(node->ai_addr)) family.ips.push_back(*ip);
  }
  ares_freeaddrinfo(result);
}

int initLibraryOnce() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// Every setting that c-ares would otherwise take from /etc/resolv.conf or
// from LOCALDOMAIN, RES_OPTIONS and HOSTALIASES is given here, so that none
// of them is read.
Channel openChannel(Lookup& lookup, int& status) {
  char dnsOnly[] = "b";  // never the hosts file
  ares_options options{};
  options.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  options.timeout = kTryTimeoutMs;
  options.tries = kTries;
  options.ndots = 1;
  options.domains = nullptr;
  options.ndomains = 0;
  options.lookups = dnsOnly;
  options.sortlist = nullptr;
  options.nsort = 0;
  options.servers = nullptr;  // the one server is set right after
  options.nservers = 0;
  options.sock_state_cb = onSocketState;
  options.sock_state_cb_data = &lookup;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
             ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_SERVERS |
             ARES_OPT_NOROTATE | ARES_OPT_SOCK_STATE_CB;
  ares_channel raw = nullptr;
  status = ares_init_options(&raw, &options, mask);
  if (status != ARES_SUCCESS) return nullptr;
  return Channel(raw);
}

// Makes `target` the channel's one server, UDP and TCP port 53.
int useOnlyServer(ares_channel channel, const NameServerTarget& target) {
  ares_addr_port_node server{};
  server.next = nullptr;
  server.udp_port = 53;
  server.tcp_port = 53;
  if (target.ip.isV6) {
    server.family = AF_INET6;
    std::memcpy(&server.addr.addr6, target.ip.bytes.data(), 16);
  } else {
    server.family = AF_INET;
    std::memcpy(&server.addr.addr4, target.ip.bytes.data(), 4);
  }
  return ares_set_servers_ports(channel, &server);
}

int toPollMilliseconds(const timeval& wait) {
  long ms = wait.tv_sec * 1000L + (wait.tv_usec + 999) / 1000;
  return static_cast<int>(std::clamp(ms, 0L, 60000L));
}

timeval toTimeval(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
  return tv;
}

// Polls the channel's sockets until both lookups end; cancels them if the guard is reached.
void runUntilFinished(ares_channel channel, Lookup& lookup) {
  const auto deadline = std::chrono::steady_clock::now() + kEventLoopGuard;
  for (int round = 0; round < kMaxEventRounds && !lookup.finished(); ++round) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timeval guard = toTimeval(deadline - now);
    timeval wait{};
    const timeval* next = ares_timeout(channel, &guard, &wait);

    std::vector<pollfd> watched;
    for (const WatchedSocket& s : lookup.sockets) {
      short events = (s.readable ? POLLIN : 0) | (s.writable ? POLLOUT : 0);
      watched.push_back({s.fd, events, 0});
    }
    int ready = poll(watched.data(), watched.size(), toPollMilliseconds(*next));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
      continue;
    }
    for (const pollfd& p : watched) {
      if (p.revents == 0 || (p.revents & POLLNVAL)) continue;
      bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = p.revents & POLLOUT;
      ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (!lookup.finished()) ares_cancel(channel);
}

// Sends the query of one family; both stay in flight together on the channel.
void startLookup(ares_channel channel, const std::string& name, int family, FamilyLookup& out) {
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_flags = ARES_AI_NOSORT;  // keep the resolver's order
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, onAddresses, &out);
}

}  // namespace

std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer) {
  if (dnsServer.empty()) return resolveDomain(domain);
  auto target = nameServerTarget(dnsServer);
  if (!target) return formatLookupFailure(ares_strerror(ARES_ECONNREFUSED));
  int status = initLibraryOnce();
  if (status != ARES_SUCCESS) return formatLookupFailure(ares_strerror(status));

  Lookup lookup;
  Channel channel = openChannel(lookup, status);
  if (!channel) return formatLookupFailure(ares_strerror(status));
  status = useOnlyServer(channel.get(), *target);
  if (status != ARES_SUCCESS) return formatLookupFailure(ares_strerror(status));
  pinSocketsToTarget(channel.get(), *target);

  // One lookup per family rather than one AF_UNSPEC lookup: c-ares' joint
  // lookup fails as a whole when the reply that arrives last is malformed,
  // even after the other type has yielded addresses.
  const std::string name(domain);
  startLookup(channel.get(), name, AF_INET, lookup.ipv4);
  startLookup(channel.get(), name, AF_INET6, lookup.ipv6);
  runUntilFinished(channel.get(), lookup);
  channel.reset();  // closes every socket it opened
  return probeResultOf(lookup.ipv4, lookup.ipv6);
}

}  // namespace netcheck
