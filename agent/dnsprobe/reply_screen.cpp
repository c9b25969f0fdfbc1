#include "dnsprobe/reply_screen.h"

#include <ares.h>
#if ARES_VERSION >= 0x012200
#include <ares_dns_record.h>
#endif

#include <algorithm>
#include <cstring>

namespace netcheck {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kResponseBit = 0x80;  // QR, in the header's third byte

std::uint16_t readUint16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// One past the type and class of the message's first question, or 0 when
// its name runs past the end or is compressed (a query's never is).
std::size_t questionEndOf(const std::uint8_t* message, std::size_t length) {
  std::size_t at = kHeaderSize;
  while (at < length && message[at] != 0) {
    if (message[at] > 63) return 0;
    at += 1 + message[at];
  }
  if (at >= length) return 0;
  at += 1 + 4;
  return at <= length ? at : 0;
}

std::uint8_t lowerASCII(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

// Whether `reply` carries `query`'s ID and its one question, the name in
// any letter case, as c-ares itself requires of an answer.
bool answers(const std::uint8_t* reply, std::size_t length, const std::vector<std::uint8_t>& query,
             std::size_t questionEnd) {
  if (length < questionEnd) return false;
  if (readUint16(reply) != readUint16(query.data())) return false;
  if (readUint16(reply + 4) != 1) return false;
  const std::size_t nameEnd = questionEnd - 4;
  for (std::size_t i = kHeaderSize; i < nameEnd; ++i) {
    if (lowerASCII(reply[i]) != lowerASCII(query[i])) return false;
  }
  return std::memcmp(reply + nameEnd, query.data() + nameEnd, 4) == 0;
}

// Whether the linked c-ares reads `message`, an answer to a `qtype` query, as a whole.
bool caresReads(const std::uint8_t* message, std::size_t length, std::uint16_t qtype) {
#if ARES_VERSION >= 0x012200
  (void)qtype;
  ares_dns_record_t* record = nullptr;
  ares_status_t status = ares_dns_parse(message, length, 0, &record);
  ares_dns_record_destroy(record);
  return status == ARES_SUCCESS;
#else
  // The reader these releases' address lookup takes replies in with.
  int size = static_cast<int>(length);
  int status = qtype == kTypeAAAA ? ares_parse_aaaa_reply(message, size, nullptr, nullptr, nullptr)
                                  : ares_parse_a_reply(message, size, nullptr, nullptr, nullptr);
  return status != ARES_EBADRESP;
#endif
}

}  // namespace

void ReplyScreen::noteQuery(const std::uint8_t* message, std::size_t length) {
  std::size_t questionEnd = questionEndOf(message, length);
  if (questionEnd == 0) return;
  std::vector<std::uint8_t> query(message, message + length);
  auto same = std::find_if(open_.begin(), open_.end(), [&](const OpenQuery& q) {
    return q.message == query;  // a retry
  });
  if (same != open_.end()) return;
  open_.push_back({std::move(query), questionEnd});
}

std::size_t ReplyScreen::screen(std::uint8_t* buffer, std::size_t length, std::size_t capacity) {
  auto query = std::find_if(open_.begin(), open_.end(), [&](const OpenQuery& q) {
    return answers(buffer, length, q.message, q.questionEnd);
  });
  if (query == open_.end()) return 0;

  const std::uint16_t qtype = readUint16(query->message.data() + query->questionEnd - 4);
  OpenQuery answered = std::move(*query);
  open_.erase(query);
  if (length <= kMaxUDPReply && caresReads(buffer, length, qtype)) return length;

  malformedTypes_.push_back(qtype);
  if (answered.message.size() > capacity) return 0;
  // The query itself, flagged as a response: its question, no answer.
  std::memcpy(buffer, answered.message.data(), answered.message.size());
  buffer[2] |= kResponseBit;
  return answered.message.size();
}

bool ReplyScreen::endedByMalformedReply(std::uint16_t qtype) const {
  return std::find(malformedTypes_.begin(), malformedTypes_.end(), qtype) != malformedTypes_.end();
}

}  // namespace netcheck
