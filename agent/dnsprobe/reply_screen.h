#pragma once

// Internal to the DNS probe: what the socket hooks let through to c-ares.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace netcheck {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

// Plain DNS over UDP, without EDNS (the probe offers none), carries at most
// 512 bytes; a longer reply is taken as cut short there, and so malformed.
constexpr std::size_t kMaxUDPReply = 512;

// Sits between the socket and c-ares so that a bad reply ends only the
// query it answers, without a retry, whichever c-ares release is linked.
// c-ares 1.34 closes the socket on any datagram it cannot parse and asks
// every query on it again, losing the other type's reply still queued
// behind it; 1.18 ends only the matching query. The screen keeps the
// queries that await a reply, drops datagrams that answer none of them,
// and for a malformed reply to one hands c-ares an empty answer to that
// query's question instead, which ends that query alone; the lookup then
// reports the bad reply.
class ReplyScreen {
 public:
  // Notes a query as it leaves: its ID and question now await a reply.
  void noteQuery(const std::uint8_t* message, std::size_t length);

  // Screens one datagram read into `buffer` (`length` bytes of
  // `capacity`): the length to hand c-ares, the datagram itself or its
  // stand-in written over it, or 0 when it is dropped.
  std::size_t screen(std::uint8_t* buffer, std::size_t length, std::size_t capacity);

  // Whether a malformed reply ended the query of type `qtype`.
  bool endedByMalformedReply(std::uint16_t qtype) const;

 private:
  struct OpenQuery {
    std::vector<std::uint8_t> message;
    std::size_t questionEnd = 0;  // one past the question's type and class
  };

  std::vector<OpenQuery> open_;
  std::vector<std::uint16_t> malformedTypes_;
};

}  // namespace netcheck
