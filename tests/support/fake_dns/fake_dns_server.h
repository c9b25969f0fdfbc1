#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_dns/dns_packet.h"

namespace netcheck::fakedns {

enum class Transport { kUDP, kTCP };

// One message the server received.
struct ReceivedQuery {
  Transport transport = Transport::kUDP;
  bool wellFormed = false;  // the fields below the message are read only when true
  std::uint16_t id = 0;
  std::string qname;
  std::uint16_t qtype = 0;
  std::string sourceAddress;  // as ipText writes it
  std::uint16_t sourcePort = 0;
  std::vector<std::uint8_t> message;
  std::chrono::steady_clock::time_point receivedAt;
};

// How the server answers one (name, type).
struct DNSReply {
  std::vector<DNSRecord> answers;
  std::uint8_t rcode = kRcodeNoError;
  bool truncated = false;  // sets TC, the answers are still sent
  bool silent = false;     // never answers

  static DNSReply records(std::vector<DNSRecord> answers) { return {std::move(answers)}; }
  static DNSReply nameError() { return {{}, kRcodeNXDomain}; }
  static DNSReply noReply() { return {{}, kRcodeNoError, false, true}; }
};

// Gets every received message; returns the exact messages to send back (an
// empty list: nothing), or std::nullopt to answer from the configured replies.
// Over TCP each message is sent with its two-byte length.
using RawReplyHook =
    std::function<std::optional<std::vector<std::vector<std::uint8_t>>>(const ReceivedQuery&)>;

// A DNS server on one explicit address, UDP and TCP on the same port, served
// by a thread of its own. Names match without regard to case or a final dot.
class FakeDNSServer {
 public:
  explicit FakeDNSServer(std::string address, std::uint16_t port = 53);
  ~FakeDNSServer();
  FakeDNSServer(const FakeDNSServer&) = delete;
  FakeDNSServer& operator=(const FakeDNSServer&) = delete;

  // Opens and binds the sockets in the calling thread (so in its network
  // namespace), then serves them from the server's thread. Throws
  // std::system_error when a socket cannot be had (EADDRINUSE when taken).
  void start();
  // Stops the thread and closes every socket; also done by the destructor.
  void stop();

  // Starts a server on the first of `addresses` whose port is free, trying the
  // list again until `patience` has passed (parallel tests share port 53).
  static std::unique_ptr<FakeDNSServer> startOnFreeAddress(
      const std::vector<std::string>& addresses, std::uint16_t port,
      std::chrono::milliseconds patience);

  const std::string& address() const { return address_; }
  // The bound port (the one the system chose when 0 was asked).
  std::uint16_t port() const { return port_; }

  void setReply(std::string_view name, std::uint16_t type, DNSReply reply);
  void answerA(std::string_view name, const std::vector<std::string>& addresses);
  void answerAAAA(std::string_view name, const std::vector<std::string>& addresses);
  // NXDOMAIN for every type of `name`.
  void answerNameError(std::string_view name);
  void neverAnswer(std::string_view name, std::uint16_t type);
  // For names and types not configured; NXDOMAIN unless set.
  void setDefaultReply(DNSReply reply);
  void setRawReplyHook(RawReplyHook hook);

  std::vector<ReceivedQuery> queries() const;
  // Waits until at least `count` messages were received or `limit` passed.
  bool waitForQueries(std::size_t count, std::chrono::milliseconds limit) const;
  // TCP connections accepted so far.
  std::size_t tcpConnections() const;

 private:
  struct TCPConnection {
    int fd = -1;
    std::string peerAddress;
    std::uint16_t peerPort = 0;
    std::vector<std::uint8_t> pending;
  };

  void serve();
  void receiveDatagrams();
  void acceptConnection();
  bool readConnection(TCPConnection& connection);
  std::vector<std::vector<std::uint8_t>> replyTo(ReceivedQuery query);
  std::vector<std::uint8_t> configuredReply(const ParsedQuery& query);
  void closeAll();

  std::string address_;
  std::uint16_t port_;
  int udpFD_ = -1;
  int tcpFD_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::vector<TCPConnection> connections_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::map<std::pair<std::string, std::uint16_t>, DNSReply> replies_;
  std::map<std::string, DNSReply> nameReplies_;  // every type of a name
  DNSReply defaultReply_ = DNSReply::nameError();
  RawReplyHook rawHook_;
  std::vector<ReceivedQuery> queries_;
  std::size_t tcpConnections_ = 0;
};

// "127.0.53.1" to "127.0.53.250" style lists for startOnFreeAddress: the
// whole of 127.0.0.0/8 reaches the loopback interface on Linux.
std::vector<std::string> loopbackAliases(std::string_view prefix = "127.0.53.", int first = 1,
                                         int last = 250);

}  // namespace netcheck::fakedns
