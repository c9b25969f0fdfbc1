#include <ares.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/ip_address.h"
#include "dnsprobe/answer_format.h"
#include "dnsprobe/dnsprobe.h"
#include "dnsprobe/lookup_result.h"
#include "dnsprobe/pinned_udp_sockets.h"
#include "dnsprobe/resolver_file_step.h"

namespace netcheck {
namespace {

// Each query type gives up after kTries tries; c-ares doubles the time-out of
// each retry, so a type never answered ends after 1 s + 2 s = 3 s.
constexpr int kTryTimeoutMs = 1000;
constexpr int kTries = 2;

// Far beyond c-ares' own give-up time; only a fault could reach these.
constexpr auto kEventLoopGuard = std::chrono::seconds(15);
constexpr int kMaxEventRounds = 100000;

#if defined(_WIN32)
using PollEntry = WSAPOLLFD;
int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
  return WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
}
bool pollInterrupted() { return false; }  // signals do not end WSAPoll

// _putenv rather than _putenv_s, which Windows 7's msvcrt.dll may lack; it
// copies the text, and "NAME=" removes the variable.
void setVariable(const char* name, const char* value) {
  _putenv((std::string(name) + "=" + value).c_str());
}
void unsetVariable(const char* name) { _putenv((std::string(name) + "=").c_str()); }
#else
using PollEntry = pollfd;
int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
  return poll(entries, count, timeoutMs);
}
bool pollInterrupted() { return errno == EINTR; }

void setVariable(const char* name, const char* value) { setenv(name, value, 1); }
void unsetVariable(const char* name) { unsetenv(name); }
#endif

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

// The resolver-file step. On Linux c-ares reads its system configuration
// from this path: one that exists as a prefix but cannot be opened
// (ENOTDIR), rather than one that is absent, makes c-ares 1.34 give up the
// whole system configuration before applying any of it, LOCALDOMAIN and
// RES_OPTIONS included, where an absent or empty file would still let their
// settings (use-vc, which turns on TCP, among them) through; c-ares 1.18
// skips the file and takes nothing the options below give. On macOS c-ares
// never reads the path: it takes the configuration from the system
// configuration database (configd), then LOCALDOMAIN and RES_OPTIONS, which
// openChannel() below deals with.
constexpr char kNoResolverConfiguration[] = "/dev/null/resolv.conf";

// Test-only switches; see resolver_file_step.h.
std::atomic<bool> resolverFileStepSkipped{false};
std::atomic<int> reopenCount{0};

// The variables through which c-ares takes resolver settings from the environment.
constexpr const char* kResolverVariables[] = {"LOCALDOMAIN", "RES_OPTIONS"};

struct ChannelAttempt {
  Channel channel;
  int status = ARES_SUCCESS;
};

// Every setting that c-ares would otherwise take from the system's resolver
// configuration or from LOCALDOMAIN, RES_OPTIONS and HOSTALIASES is given here.
ChannelAttempt initChannel(Lookup& lookup) {
  char dnsOnly[] = "b";  // never the hosts file
  char noFile[sizeof kNoResolverConfiguration];
  std::memcpy(noFile, kNoResolverConfiguration, sizeof noFile);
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
  options.resolvconf_path = noFile;
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
             ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_SERVERS |
             ARES_OPT_NOROTATE | ARES_OPT_SOCK_STATE_CB;
  if (!resolverFileStepSkipped) mask |= ARES_OPT_RESOLVCONF;
  ares_channel raw = nullptr;
  ChannelAttempt attempt;
  attempt.status = ares_init_options(&raw, &options, mask);
  if (attempt.status == ARES_SUCCESS) attempt.channel = Channel(raw);
  return attempt;
}

// Whether the channel took use-vc from somewhere (its queries would go over TCP).
bool takesTCP(ares_channel channel) {
  ares_options effective{};
  int mask = 0;
  if (ares_save_options(channel, &effective, &mask) != ARES_SUCCESS) return true;
  bool tcp = (effective.flags & ARES_FLAG_USEVC) != 0;
  ares_destroy_options(&effective);
  return tcp;
}

// The channel, UDP only. On Linux the resolver-file step has kept every
// system and environment setting out, so the first channel is UDP and is the
// one used. On macOS c-ares has read the system configuration database and
// then LOCALDOMAIN and RES_OPTIONS, and use-vc in RES_OPTIONS turns on TCP:
// the channel is then opened again with the resolver variables out of the
// environment for that moment (nothing else runs meanwhile); should it still
// take TCP, the probe fails rather than ask over TCP.
Channel openChannel(Lookup& lookup, int& status) {
  ChannelAttempt attempt = initChannel(lookup);
  status = attempt.status;
  if (!attempt.channel || !takesTCP(attempt.channel.get())) return std::move(attempt.channel);
  attempt.channel.reset();
  ++reopenCount;

  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* name : kResolverVariables) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    unsetVariable(name);
  }
  attempt = initChannel(lookup);
  for (const auto& [name, value] : saved) setVariable(name, value.c_str());
  status = attempt.status;
  if (attempt.channel && takesTCP(attempt.channel.get())) {
    status = ARES_ECONNREFUSED;  // TCP is never used
    return nullptr;
  }
  return std::move(attempt.channel);
}

// "a.b.c.d:53", or "[h:h:h:h:h:h:h:h]:53" written in full so that an
// IPv4-mapped address stays an IPv6 server.
std::string serverText(const IPAddress& ip) {
  if (!ip.isV6) return ipText(ip) + ":53";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "[";
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) text += ':';
    text += kHex[ip.bytes[i] >> 4];
    text += kHex[ip.bytes[i] & 0xf];
  }
  return text + "]:53";
}

// Makes `target` the channel's one server, port 53.
int useOnlyServer(ares_channel channel, const NameServerTarget& target) {
  return ares_set_servers_ports_csv(channel, serverText(target.ip).c_str());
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

    std::vector<PollEntry> watched;
    for (const WatchedSocket& s : lookup.sockets) {
      short events = (s.readable ? POLLIN : 0) | (s.writable ? POLLOUT : 0);
      watched.push_back({s.fd, events, 0});
    }
    int ready = pollSockets(watched.data(), watched.size(), toPollMilliseconds(*next));
    if (ready < 0 && !pollInterrupted()) break;
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
      continue;
    }
    for (const PollEntry& p : watched) {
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

void skipResolverFileStepForTesting(bool skip) { resolverFileStepSkipped = skip; }

int channelReopensForTesting() { return reopenCount; }

std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer) {
  if (dnsServer.empty()) return resolveDomain(domain);
  auto target = nameServerTarget(dnsServer);
  if (!target) return formatLookupFailure(ares_strerror(ARES_ECONNREFUSED));
  PinnedSockets sockets{*target, {}};
  int status = initLibraryOnce();
  if (status != ARES_SUCCESS) return formatLookupFailure(ares_strerror(status));

  Lookup lookup;
  Channel channel = openChannel(lookup, status);
  if (!channel) return formatLookupFailure(ares_strerror(status));
  status = useOnlyServer(channel.get(), sockets.target);
  if (status != ARES_SUCCESS) return formatLookupFailure(ares_strerror(status));
  status = pinSocketsToTarget(channel.get(), sockets);
  if (status != ARES_SUCCESS) return formatLookupFailure(ares_strerror(status));

  // One lookup per family rather than one AF_UNSPEC lookup: c-ares' joint
  // lookup fails as a whole when the reply that arrives last is malformed,
  // even after the other type has yielded addresses.
  const std::string name(domain);
  startLookup(channel.get(), name, AF_INET, lookup.ipv4);
  startLookup(channel.get(), name, AF_INET6, lookup.ipv6);
  runUntilFinished(channel.get(), lookup);
  channel.reset();  // closes every socket it opened
  if (sockets.replies.endedByMalformedReply(kTypeA)) lookup.ipv4.status = ARES_EBADRESP;
  if (sockets.replies.endedByMalformedReply(kTypeAAAA)) lookup.ipv6.status = ARES_EBADRESP;
  return probeResultOf(lookup.ipv4, lookup.ipv6);
}

}  // namespace netcheck
