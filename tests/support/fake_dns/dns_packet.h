#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::fakedns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNXDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// One resource record; the factories throw std::invalid_argument on a bad address text.
struct DNSRecord {
  std::string name;
  std::uint16_t type = kTypeA;
  std::uint16_t dnsClass = kClassIN;
  std::uint32_t ttl = 60;
  std::vector<std::uint8_t> rdata;

  static DNSRecord a(std::string name, std::string_view ipv4, std::uint32_t ttl = 60);
  // Any IPv6 text, IPv4-mapped ones (::ffff:a.b.c.d) included.
  static DNSRecord aaaa(std::string name, std::string_view ipv6, std::uint32_t ttl = 60);
  static DNSRecord cname(std::string name, std::string_view target, std::uint32_t ttl = 60);
};

struct DNSQuestion {
  std::string name;
  std::uint16_t type = kTypeA;
  std::uint16_t dnsClass = kClassIN;
};

// Builds a DNS message the way c-ares' tests do: DNSPacket().setID(7).addAnswer(...).data().
// Names are written uncompressed; counts are those of the sections unless overridden.
class DNSPacket {
 public:
  DNSPacket& setID(std::uint16_t id);
  DNSPacket& setResponse(bool on = true);
  DNSPacket& setAuthoritative(bool on = true);
  DNSPacket& setTruncated(bool on = true);
  DNSPacket& setRecursionDesired(bool on = true);
  DNSPacket& setRecursionAvailable(bool on = true);
  DNSPacket& setRcode(std::uint8_t rcode);
  DNSPacket& addQuestion(DNSQuestion question);
  DNSPacket& addAnswer(DNSRecord record);
  DNSPacket& addAuthority(DNSRecord record);
  DNSPacket& addAdditional(DNSRecord record);
  // Writes `count` in the header instead of the section's real size (for lying packets).
  DNSPacket& overrideAnswerCount(std::uint16_t count);

  // The wire form.
  std::vector<std::uint8_t> data() const;

 private:
  std::uint16_t id_ = 0;
  std::uint16_t flags_ = 0;
  std::vector<DNSQuestion> questions_;
  std::vector<DNSRecord> answers_;
  std::vector<DNSRecord> authorities_;
  std::vector<DNSRecord> additionals_;
  std::optional<std::uint16_t> answerCount_;
};

// The wire form of a dotted name ("" and "." are the root); throws
// std::invalid_argument for a label over 63 bytes.
std::vector<std::uint8_t> encodeName(std::string_view name);

// The header and first question of a query.
struct ParsedQuery {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  bool recursionDesired = false;
  DNSQuestion question;
};

// Reads a query; empty when it is not a well-formed message with a question.
std::optional<ParsedQuery> parseQuery(const std::vector<std::uint8_t>& message);

}  // namespace netcheck::fakedns
