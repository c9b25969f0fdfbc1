/*
 * Encodes and decodes DNS wire messages for a fake server in tests. DNSPacket collects header
 * fields and section records through chained setters. data() then writes the 12-byte header and
 * the questions, answers, authorities and additionals, each name spelled out in full by encodeName
 * without compression. The DNSRecord factories turn address or name text into rdata at once, so
 * bad input throws when the record is made rather than when the packet is written. parseQuery
 * reads an incoming query's header and first question, and returns empty instead of throwing on
 * malformed input.
 */
#include "fake_dns/dns_packet.h"

#include <stdexcept>

#include "common/ip_address.h"

namespace netcheck::fakedns {
namespace {

// Header flag bits in the 16-bit word after the ID; the low four bits of that word hold the rcode,
// written by setRcode.
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagAuthoritative = 0x0400;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
constexpr std::uint16_t kFlagRecursionAvailable = 0x0080;
constexpr std::size_t kHeaderSize = 12;

// Network byte order: 0x1234 is written as 0x12 then 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// One resource record: owner name, type, class, a 32-bit TTL, then the rdata preceded by its
// length as 16 bits.
void putRecord(std::vector<std::uint8_t>& out, const DNSRecord& record) {
  append(out, encodeName(record.name));
  put16(out, record.type);
  put16(out, record.dnsClass);
  put32(out, record.ttl);
  put16(out, static_cast<std::uint16_t>(record.rdata.size()));
  append(out, record.rdata);
}

// Shared by the flag setters; it returns the packet so calls can be chained. Clearing uses the
// complement, so setTruncated(false) removes only the TC bit.
DNSPacket& setFlag(DNSPacket& packet, std::uint16_t& flags, std::uint16_t flag, bool on) {
  flags = on ? (flags | flag) : (flags & ~flag);
  return packet;
}

// Big-endian read of two bytes; the caller must already have checked that at + 1 lies inside the
// message.
std::uint16_t read16(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

}  // namespace

// parseIP's result must be IPv4, and only the first four of its bytes form the rdata. An
// IPv4-mapped IPv6 text is rejected here and accepted by aaaa instead.
DNSRecord DNSRecord::a(std::string name, std::string_view ipv4, std::uint32_t ttl) {
  auto ip = parseIP(ipv4);
  if (!ip || ip->isV6) throw std::invalid_argument("not an IPv4 address: " + std::string(ipv4));
  return {std::move(name), kTypeA, kClassIN, ttl, {ip->bytes.begin(), ip->bytes.begin() + 4}};
}

DNSRecord DNSRecord::aaaa(std::string name, std::string_view ipv6, std::uint32_t ttl) {
  auto ip = parseIP(ipv6);
  if (!ip || !ip->isV6) throw std::invalid_argument("not an IPv6 address: " + std::string(ipv6));
  return {std::move(name), kTypeAAAA, kClassIN, ttl, {ip->bytes.begin(), ip->bytes.end()}};
}

// The target is stored already encoded, so a bad label in it throws here.
DNSRecord DNSRecord::cname(std::string name, std::string_view target, std::uint32_t ttl) {
  return {std::move(name), kTypeCNAME, kClassIN, ttl, encodeName(target)};
}

DNSPacket& DNSPacket::setID(std::uint16_t id) {
  id_ = id;
  return *this;
}
DNSPacket& DNSPacket::setResponse(bool on) { return setFlag(*this, flags_, kFlagResponse, on); }
DNSPacket& DNSPacket::setAuthoritative(bool on) {
  return setFlag(*this, flags_, kFlagAuthoritative, on);
}
DNSPacket& DNSPacket::setTruncated(bool on) { return setFlag(*this, flags_, kFlagTruncated, on); }
DNSPacket& DNSPacket::setRecursionDesired(bool on) {
  return setFlag(*this, flags_, kFlagRecursionDesired, on);
}
DNSPacket& DNSPacket::setRecursionAvailable(bool on) {
  return setFlag(*this, flags_, kFlagRecursionAvailable, on);
}
// Keeps the upper twelve flag bits and replaces the low four: flags 0x8580 with rcode 3 become
// 0x8583. An rcode above 15 keeps only its low four bits, so 0x13 is written as 3.
DNSPacket& DNSPacket::setRcode(std::uint8_t rcode) {
  flags_ = static_cast<std::uint16_t>((flags_ & ~0x000f) | (rcode & 0x0f));
  return *this;
}
DNSPacket& DNSPacket::addQuestion(DNSQuestion question) {
  questions_.push_back(std::move(question));
  return *this;
}
DNSPacket& DNSPacket::addAnswer(DNSRecord record) {
  answers_.push_back(std::move(record));
  return *this;
}
DNSPacket& DNSPacket::addAuthority(DNSRecord record) {
  authorities_.push_back(std::move(record));
  return *this;
}
DNSPacket& DNSPacket::addAdditional(DNSRecord record) {
  additionals_.push_back(std::move(record));
  return *this;
}
// Changes only the count in the header; data() still writes every record held in answers_.
DNSPacket& DNSPacket::overrideAnswerCount(std::uint16_t count) {
  answerCount_ = count;
  return *this;
}

// Section counts come from the vectors, except the answer count when it is overridden, and the
// sections follow in the same order as their counts.
std::vector<std::uint8_t> DNSPacket::data() const {
  std::vector<std::uint8_t> out;
  put16(out, id_);
  put16(out, flags_);
  put16(out, static_cast<std::uint16_t>(questions_.size()));
  put16(out, answerCount_.value_or(static_cast<std::uint16_t>(answers_.size())));
  put16(out, static_cast<std::uint16_t>(authorities_.size()));
  put16(out, static_cast<std::uint16_t>(additionals_.size()));
  for (const DNSQuestion& q : questions_) {
    append(out, encodeName(q.name));
    put16(out, q.type);
    put16(out, q.dnsClass);
  }
  for (const DNSRecord& r : answers_) putRecord(out, r);
  for (const DNSRecord& r : authorities_) putRecord(out, r);
  for (const DNSRecord& r : additionals_) putRecord(out, r);
  return out;
}

std::vector<std::uint8_t> encodeName(std::string_view name) {
  std::vector<std::uint8_t> out;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // An empty label, as in a leading dot or "a..b", is rejected just like one over 63 bytes.
    if (label.empty() || label.size() > 63) {
      throw std::invalid_argument("bad label in name: " + std::string(name));
    }
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    // The last label has no dot after it, so find returned npos and the loop ends here.
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

// Requires the full 12-byte header and a nonzero question count. Only the first question is read;
// later questions and sections are ignored.
std::optional<ParsedQuery> parseQuery(const std::vector<std::uint8_t>& message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  ParsedQuery query;
  query.id = read16(message, 0);
  query.flags = read16(message, 2);
  query.recursionDesired = (query.flags & kFlagRecursionDesired) != 0;
  if (read16(message, 4) == 0) return std::nullopt;

  std::size_t at = kHeaderSize;
  std::string name;
  while (true) {
    if (at >= message.size()) return std::nullopt;
    std::uint8_t length = message[at++];
    if (length == 0) break;
    // Any length byte with its top bits set, a 0xC0 compression pointer included, exceeds 63 and
    // makes the query malformed.
    if (length > 63) return std::nullopt;  // queries carry no compression pointers
    // Rejects a label that runs past the message, and a name whose dotted text plus this label and
    // a separator would pass 255 bytes.
    if (at + length > message.size() || name.size() + length + 1 > 255) return std::nullopt;
    // Labels are joined with dots, so the root name parses as "".
    if (!name.empty()) name += '.';
    name.append(message.begin() + at, message.begin() + at + length);
    at += length;
  }
  // QTYPE and QCLASS need four more bytes after the name's terminating zero.
  if (at + 4 > message.size()) return std::nullopt;
  query.question = {name, read16(message, at), read16(message, at + 2)};
  return query;
}

}  // namespace netcheck::fakedns
