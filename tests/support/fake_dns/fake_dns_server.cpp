/*
 * Runs a DNS server for tests on one address, with UDP and TCP sharing a port. start opens and
 * binds every socket in the caller's thread and hands them to a serving thread. That thread's poll
 * loop watches a wake pipe, the UDP socket, the listening socket and each accepted connection.
 * Every message, from either transport, goes through replyTo: it records the message, wakes
 * waitForQueries, asks the raw hook, and otherwise builds an answer from the configured replies.
 * Configuration and recorded queries sit behind mutex_, so a test can change replies while the
 * thread serves.
 */
#include "fake_dns/fake_dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/ip_address.h"

namespace netcheck::fakedns {
namespace {

// The serving thread ends by itself after this long, so a forgotten server
// cannot keep a test process alive.
constexpr auto kLifetime = std::chrono::minutes(5);
// The poll timeout; it bounds how late the thread notices that its lifetime has run out when no
// traffic arrives.
constexpr int kPollMilliseconds = 50;
// Connections past this many are still accepted and counted, then closed at once.
constexpr std::size_t kMaxConnections = 16;
// Caps one pass over the UDP socket so a stream of datagrams cannot starve the wake pipe and TCP.
constexpr int kMaxDatagramsPerWake = 256;
// The largest size a two-byte TCP length prefix can express; bigger replies are skipped.
constexpr std::size_t kMaxTCPMessage = 65535;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string nameKey(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwErrno("fcntl");
}

// Marks the socket close-on-exec. If that fails, the socket is closed with errno saved around
// close, so the thrown error reports the fcntl failure.
int openSocket(int family, int type) {
  int fd = socket(family, type, 0);
  if (fd < 0) throwErrno("socket");
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    throwErrno("fcntl");
  }
  return fd;
}

// Fills `out` for bind and returns the length of the family's address structure; an IPv4 address
// uses the first four bytes of ip.bytes.
socklen_t socketAddress(const IPAddress& ip, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (ip.isV6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  std::memcpy(&v4->sin_addr, ip.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Empty when the address cannot be converted.
std::string textOf(const sockaddr_storage& address) {
  auto ip = ipFromSockaddr(reinterpret_cast<const sockaddr*>(&address));
  return ip ? ipText(*ip) : std::string();
}

// Binds `fd` to the address; IPv6 sockets take IPv6 only.
void bindTo(int fd, const IPAddress& ip, std::uint16_t port) {
  if (ip.isV6) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) throwErrno("IPV6_V6ONLY");
  }
  sockaddr_storage address{};
  socklen_t length = socketAddress(ip, port, address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0) throwErrno("bind");
}

// Makes up to 100 attempts. When the socket is full, or send returns zero or is interrupted, it
// waits up to 10 ms for room. Any other error returns quietly with the rest unsent. MSG_NOSIGNAL
// keeps a closed peer from raising SIGPIPE.
void sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  for (int attempt = 0; attempt < 100 && sent < bytes.size(); ++attempt) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
}

}  // namespace

FakeDNSServer::FakeDNSServer(std::string address, std::uint16_t port)
    : address_(std::move(address)), port_(port) {}

FakeDNSServer::~FakeDNSServer() { stop(); }

// The address is checked before the double-start check, so a bad address throws invalid_argument
// even on a running server.
void FakeDNSServer::start() {
  auto ip = parseIP(address_);
  if (!ip) throw std::invalid_argument("not an IP address: " + address_);
  if (thread_.joinable()) throw std::logic_error("FakeDNSServer started twice");
  int family = ip->isV6 ? AF_INET6 : AF_INET;
  try {
    udpFD_ = openSocket(family, SOCK_DGRAM);
    bindTo(udpFD_, *ip, port_);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // The port is read back from the UDP socket so that asking for port 0 yields the number the
    // system chose, and TCP then binds that same number.
    if (getsockname(udpFD_, reinterpret_cast<sockaddr*>(&bound), &length) < 0) {
      throwErrno("getsockname");
    }
    port_ = portOf(bound);
    setNonBlocking(udpFD_);

    tcpFD_ = openSocket(family, SOCK_STREAM);
    int on = 1;
    setsockopt(tcpFD_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // TIME_WAIT of earlier runs
    bindTo(tcpFD_, *ip, port_);
    if (listen(tcpFD_, 16) < 0) throwErrno("listen");
    setNonBlocking(tcpFD_);

    // The pipe exists only to wake poll: stop writes one byte to it.
    int wake[2];
    if (pipe(wake) < 0) throwErrno("pipe");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    fcntl(wakeRead_, F_SETFD, FD_CLOEXEC);
    fcntl(wakeWrite_, F_SETFD, FD_CLOEXEC);
  } catch (...) {
    closeAll();
    throw;
  }
  // Started only after every descriptor exists, since serve uses them without locking.
  thread_ = std::thread([this] { serve(); });
}

// Joins before closeAll so the thread never polls a closed descriptor. Calling it when not
// started, or a second time, only resets descriptors that are already -1.
void FakeDNSServer::stop() {
  if (thread_.joinable()) {
    char byte = 1;
    ssize_t ignored = write(wakeWrite_, &byte, 1);
    (void)ignored;
    thread_.join();
  }
  closeAll();
}

// Only EADDRINUSE moves on to the next address; any other failure propagates. A full pass runs
// before the deadline is checked, so zero patience still tries every address once, and each later
// pass waits 50 ms first.
std::unique_ptr<FakeDNSServer> FakeDNSServer::startOnFreeAddress(
    const std::vector<std::string>& addresses, std::uint16_t port,
    std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    for (const std::string& address : addresses) {
      auto server = std::make_unique<FakeDNSServer>(address, port);
      try {
        server->start();
        return server;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::address_in_use) throw;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::system_error(EADDRINUSE, std::generic_category(), "no free address for port");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Each descriptor is reset to -1, so the destructor's call after stop closes nothing twice.
void FakeDNSServer::closeAll() {
  for (int* fd : {&udpFD_, &tcpFD_, &wakeRead_, &wakeWrite_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  for (TCPConnection& c : connections_) close(c.fd);
  connections_.clear();
}

// Replaces any earlier reply for the same lowercased name and type.
void FakeDNSServer::setReply(std::string_view name, std::uint16_t type, DNSReply reply) {
  std::lock_guard lock(mutex_);
  replies_[{nameKey(name), type}] = std::move(reply);
}

// Each address becomes an A record with the default TTL of 60. A bad address throws before
// anything is stored, and an empty list gives a NOERROR reply with no answers.
void FakeDNSServer::answerA(std::string_view name, const std::vector<std::string>& addresses) {
  DNSReply reply;
  for (const std::string& a : addresses)
    reply.answers.push_back(DNSRecord::a(std::string(name), a));
  setReply(name, kTypeA, std::move(reply));
}

void FakeDNSServer::answerAAAA(std::string_view name, const std::vector<std::string>& addresses) {
  DNSReply reply;
  for (const std::string& a : addresses) {
    reply.answers.push_back(DNSRecord::aaaa(std::string(name), a));
  }
  setReply(name, kTypeAAAA, std::move(reply));
}

// Consulted only when no exact (name, type) entry exists, so setReply for one type of the name
// overrides it for that type.
void FakeDNSServer::answerNameError(std::string_view name) {
  std::lock_guard lock(mutex_);
  nameReplies_[nameKey(name)] = DNSReply::nameError();
}

// The message is still recorded in queries(); configuredReply returns nothing for it, so no packet
// is sent.
void FakeDNSServer::neverAnswer(std::string_view name, std::uint16_t type) {
  setReply(name, type, DNSReply::noReply());
}

void FakeDNSServer::setDefaultReply(DNSReply reply) {
  std::lock_guard lock(mutex_);
  defaultReply_ = std::move(reply);
}

void FakeDNSServer::setRawReplyHook(RawReplyHook hook) {
  std::lock_guard lock(mutex_);
  rawHook_ = std::move(hook);
}

// Returns a copy that includes malformed messages and those answered by the hook.
std::vector<ReceivedQuery> FakeDNSServer::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

// Counts every recorded message, well-formed or not; returns false when `limit` passes first.
bool FakeDNSServer::waitForQueries(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return received_.wait_for(lock, limit, [&] { return queries_.size() >= count; });
}

// Includes connections that were closed at once because kMaxConnections were already open.
std::size_t FakeDNSServer::tcpConnections() const {
  std::lock_guard lock(mutex_);
  return tcpConnections_;
}

// Rebuilds the poll list each round: entries 0 to 2 are the pipe, the UDP socket and the listening
// socket, and entry i from 3 on is connections_[i - 3]. The loop ends on a poll error other than
// EINTR, on any event on the pipe, or after kLifetime. The sockets stay open until stop or the
// destructor.
void FakeDNSServer::serve() {
  const auto end = std::chrono::steady_clock::now() + kLifetime;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> watched = {
        {wakeRead_, POLLIN, 0}, {udpFD_, POLLIN, 0}, {tcpFD_, POLLIN, 0}};
    for (const TCPConnection& c : connections_) watched.push_back({c.fd, POLLIN, 0});
    int ready = poll(watched.data(), watched.size(), kPollMilliseconds);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (watched[0].revents) return;
    if (watched[1].revents & POLLIN) receiveDatagrams();
    if (watched[2].revents & POLLIN) acceptConnection();
    // Connections accepted just now are polled in the next round.
    std::vector<TCPConnection> kept;
    // A connection with events is kept only while readConnection returns true; one that hung up or
    // failed reads 0 or an error and is closed.
    for (std::size_t i = 3; i < watched.size(); ++i) {
      TCPConnection& c = connections_[i - 3];
      if (watched[i].revents == 0 || readConnection(c)) {
        kept.push_back(std::move(c));
        continue;
      }
      close(c.fd);
    }
    // acceptConnection may have appended a connection this round. With two watched connections, a
    // third one added now sits at index 2 and is carried over here.
    for (std::size_t i = watched.size() - 3; i < connections_.size(); ++i) {
      kept.push_back(std::move(connections_[i]));
    }
    connections_ = std::move(kept);
  }
}

void FakeDNSServer::receiveDatagrams() {
  // Large enough for any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buffer(65536);
  for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(udpFD_, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
    // The socket is non-blocking, so recvfrom fails and the pass ends as soon as the queue is
    // empty.
    if (n < 0) return;
    ReceivedQuery query;
    query.transport = Transport::kUDP;
    query.sourceAddress = textOf(from);
    query.sourcePort = portOf(from);
    query.message.assign(buffer.begin(), buffer.begin() + n);
    // Each message the hook returns goes back to the sender as its own datagram; sendto failures
    // are ignored.
    for (const auto& reply : replyTo(std::move(query))) {
      sendto(udpFD_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
}

void FakeDNSServer::acceptConnection() {
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  int fd = accept(tcpFD_, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (fd < 0) return;
  {
    // Counted before the limit check, so refused connections also show in tcpConnections().
    std::lock_guard lock(mutex_);
    ++tcpConnections_;
  }
  if (connections_.size() >= kMaxConnections) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Non-blocking so that readConnection never stalls the serving thread when recv has nothing.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  connections_.push_back({fd, textOf(from), portOf(from), {}});
}

// False when the connection is finished.
bool FakeDNSServer::readConnection(TCPConnection& connection) {
  // Reads at most 4096 bytes per readiness and keeps partial data in pending across calls.
  std::uint8_t buffer[4096];
  ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
  // Transient errors keep the connection. Any other error, or the peer closing (n == 0), ends it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) return false;
  connection.pending.insert(connection.pending.end(), buffer, buffer + n);
  while (connection.pending.size() >= 2) {
    // Each message is a two-byte big-endian length followed by that many bytes. Pending 00 1d
    // followed by 29 bytes yields one message and empties pending; fewer bytes wait for the next
    // read.
    std::size_t length = (connection.pending[0] << 8) | connection.pending[1];
    if (connection.pending.size() < 2 + length) break;
    ReceivedQuery query;
    query.transport = Transport::kTCP;
    query.sourceAddress = connection.peerAddress;
    query.sourcePort = connection.peerPort;
    query.message.assign(connection.pending.begin() + 2, connection.pending.begin() + 2 + length);
    connection.pending.erase(connection.pending.begin(), connection.pending.begin() + 2 + length);
    for (const auto& reply : replyTo(std::move(query))) {
      if (reply.size() > kMaxTCPMessage) continue;
      // Framed the same way as incoming messages, with the length in front.
      std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(reply.size() >> 8),
                                          static_cast<std::uint8_t>(reply.size() & 0xff)};
      framed.insert(framed.end(), reply.begin(), reply.end());
      sendAll(connection.fd, framed);
    }
  }
  return true;
}

// Parses before recording so that queries() shows the id, name and type of well-formed messages;
// the receive time is stamped here for both transports.
std::vector<std::vector<std::uint8_t>> FakeDNSServer::replyTo(ReceivedQuery query) {
  auto parsed = parseQuery(query.message);
  query.receivedAt = std::chrono::steady_clock::now();
  if (parsed) {
    query.wellFormed = true;
    query.id = parsed->id;
    query.qname = parsed->question.name;
    query.qtype = parsed->question.type;
  }
  // The hook is copied under the lock and run without it. A hook may then call the server's
  // locking methods without deadlocking, and the test thread can replace it meanwhile.
  RawReplyHook hook;
  {
    std::lock_guard lock(mutex_);
    queries_.push_back(query);
    hook = rawHook_;
  }
  // Waiters are woken only after the message is already in queries_.
  received_.notify_all();
  if (hook) {
    // Any value from the hook wins, even an empty list, which sends nothing.
    if (auto raw = hook(query)) return *raw;
  }
  // A malformed message gets no configured answer.
  if (!parsed) return {};
  std::vector<std::uint8_t> reply = configuredReply(*parsed);
  if (reply.empty()) return {};
  return {reply};
}

// Empty when the configured reply is silence.
std::vector<std::uint8_t> FakeDNSServer::configuredReply(const ParsedQuery& query) {
  // Lookup order is the exact (name, type) entry, then the whole name, then defaultReply_. The
  // chosen reply is copied under the lock and the packet is built outside it.
  DNSReply reply;
  {
    std::lock_guard lock(mutex_);
    std::string key = nameKey(query.question.name);
    auto exact = replies_.find({key, query.question.type});
    auto byName = nameReplies_.find(key);
    if (exact != replies_.end()) {
      reply = exact->second;
    } else if (byName != nameReplies_.end()) {
      reply = byName->second;
    } else {
      reply = defaultReply_;
    }
  }
  if (reply.silent) return {};
  DNSPacket packet;
  // Echoes the query's ID, RD bit and question. AA and RA are always set, and a truncated reply
  // only adds TC while its answers are still included.
  packet.setID(query.id)
      .setResponse()
      .setAuthoritative()
      .setRecursionDesired(query.recursionDesired)
      .setRecursionAvailable()
      .setRcode(reply.rcode)
      .setTruncated(reply.truncated)
      .addQuestion(query.question);
  // Moves records out of the local copy, leaving the stored reply untouched.
  for (DNSRecord& r : reply.answers) packet.addAnswer(std::move(r));
  return packet.data();
}

// Appends each number of the inclusive range to the prefix: prefix "p." with 1 and 3 gives "p.1",
// "p.2", "p.3". The list is empty when first is greater than last.
std::vector<std::string> loopbackAliases(std::string_view prefix, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

}  // namespace netcheck::fakedns
