/*
 * Builds malformed or misleading DNS replies that tests send through a RawReplyHook. replyPacket
 * gives a response echoing a recorded query. The other helpers cut such a packet short, append
 * bytes DNSPacket would not write, produce junk with wrong IDs, or hold back answers so that A and
 * AAAA replies arrive together in a chosen order.
 */
#include "fake_dns/hostile_replies.h"

#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace netcheck::fakedns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kPointerBits = 0xC0;

void put16(Message& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Returns an ID that always differs from `id`: id 0x1234 with salt 0x5a5a gives 0x486e. A zero
// salt would return id itself, so it gives id + 1 instead.
std::uint16_t otherID(std::uint16_t id, std::uint16_t salt) {
  std::uint16_t other = static_cast<std::uint16_t>(id ^ salt);
  return other == id ? static_cast<std::uint16_t>(id + 1) : other;
}

}  // namespace

// RD is set whatever the query asked; qname and qtype only mean something when the query was
// wellFormed.
DNSPacket replyPacket(const ReceivedQuery& query) {
  DNSPacket packet;
  packet.setID(query.id)
      .setResponse()
      .setAuthoritative()
      .setRecursionDesired()
      .setRecursionAvailable()
      .addQuestion({query.qname, query.qtype, kClassIN});
  return packet;
}

// Messages no longer than `size` come back unchanged; cutTo(m, 12) keeps only the header.
Message cutTo(Message message, std::size_t size) {
  if (message.size() > size) message.resize(size);
  return message;
}

Message compressionLoopReply(const ReceivedQuery& query) {
  // The header claims one answer though none was added; the record is then appended by hand.
  Message out = replyPacket(query).overrideAnswerCount(1).data();
  const std::size_t nameAt = out.size();
  // The answer's name is a compression pointer to its own offset, so a parser that follows
  // pointers without a limit never ends.
  out.push_back(static_cast<std::uint8_t>(kPointerBits | (nameAt >> 8)));
  out.push_back(static_cast<std::uint8_t>(nameAt & 0xff));
  put16(out, kTypeA);
  put16(out, kClassIN);
  // These two 16-bit writes form the 32-bit TTL of 60, followed by an RDLENGTH of 4.
  put16(out, 0);
  put16(out, 60);  // TTL
  put16(out, 4);
  for (std::uint8_t byte : {112, 0, 0, 139}) out.push_back(byte);
  return out;
}

std::vector<Message> unrelatedDatagrams(const ReceivedQuery& query, int count) {
  // A fixed seed makes the junk identical in every run.
  std::mt19937 random(20240601u);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(kHeaderSize, 600);
  std::vector<Message> out;
  for (int i = 0; i < count; ++i) {
    const std::uint16_t id = otherID(query.id, static_cast<std::uint16_t>(0x5a5a + i));
    Message m;
    switch (i % 3) {
      case 0:  // random bytes
        m.resize(static_cast<std::size_t>(length(random)));
        for (std::uint8_t& b : m) b = static_cast<std::uint8_t>(byte(random));
        m[0] = static_cast<std::uint8_t>(id >> 8);
        m[1] = static_cast<std::uint8_t>(id & 0xff);
        break;
      case 1:  // shorter than a header
        // Writes i % 12 bytes, always fewer than the 12-byte header.
        m.assign(static_cast<std::size_t>(i % kHeaderSize), 0xff);
        break;
      default:  // a plausible reply to someone else's query
        ReceivedQuery other = query;
        other.id = id;
        m = replyPacket(other).addAnswer(DNSRecord::a(query.qname, "203.0.113.66")).data();
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

RawReplyHook answerBothInOrder(std::uint16_t firstType,
                               std::function<Message(const ReceivedQuery&)> reply) {
  struct Held {
    std::mutex mutex;
    std::optional<ReceivedQuery> query;
  };
  auto held = std::make_shared<Held>();
  return [held, firstType, reply = std::move(reply)](
             const ReceivedQuery& query) -> std::optional<std::vector<Message>> {
    if (!query.wellFormed || (query.qtype != kTypeA && query.qtype != kTypeAAAA)) {
      return std::nullopt;
    }
    std::lock_guard lock(held->mutex);
    // A query is held when nothing is held, when the held one has the same type, or when it came
    // from another source port. The replaced query is never answered by this hook, and the new one
    // gets an empty list, meaning silence for now.
    if (!held->query || held->query->qtype == query.qtype ||
        held->query->sourcePort != query.sourcePort) {
      held->query = query;
      return std::vector<Message>{};
    }
    ReceivedQuery earlier = *held->query;
    held->query.reset();
    // The query whose type is firstType is answered first, whichever of the two arrived first.
    if (earlier.qtype == firstType) return std::vector<Message>{reply(earlier), reply(query)};
    return std::vector<Message>{reply(query), reply(earlier)};
  };
}

}  // namespace netcheck::fakedns
