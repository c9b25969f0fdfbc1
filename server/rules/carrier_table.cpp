#include "rules/carrier_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "rules/table_file.h"

namespace netcheck::server {
namespace {

// Far above any real table (a full routing table is a few MB of text); a
// larger file is a wrong path, such as a device.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// Addresses as numbers: an address with an IPv4 form as its IPv4 value or,
// among IPv6 values, as ::ffff:a.b.c.d.
using Bits128 = unsigned __int128;

std::uint32_t bits32(const std::array<std::uint8_t, 4>& b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

Bits128 bits128(const IPAddress& address) {
  if (auto v4 = ipv4Form(address)) return Bits128{0xffff} << 32 | bits32(*v4);
  Bits128 v = 0;
  for (std::uint8_t b : address.bytes) v = v << 8 | b;
  return v;
}

// A prefix in one 128-bit space, an IPv4 prefix as its IPv4-mapped form
// (its length plus 96): the same network written either way is one key.
struct Key {
  Bits128 bits = 0;
  int length = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    auto high = static_cast<std::uint64_t>(k.bits >> 64);
    auto low = static_cast<std::uint64_t>(k.bits);
    std::uint64_t h = (high * 0x9E3779B97F4A7C15ull) ^ (low * 0xC2B2AE3D27D4EB4Full);
    h ^= static_cast<std::uint64_t>(k.length) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

Key prefixKey(const IPPrefix& prefix) {
  return Key{bits128(prefix.network), prefix.network.isV6 ? prefix.length : prefix.length + 96};
}

// One prefix as the inclusive range of values it covers.
template <typename Value>
struct Span {
  Value first = 0;
  Value last = 0;
  int length = 0;
  int carrier = 0;
};

template <typename Value>
Span<Value> spanOf(Value network, int length, int carrier) {
  constexpr int kBits = sizeof(Value) * 8;
  Value hostMask = length == 0 ? ~Value{0} : length == kBits ? 0 : ~Value{0} >> length;
  return Span<Value>{network, static_cast<Value>(network | hostMask), length, carrier};
}

// The values of one family cut into ranges, each with the carrier of the
// longest prefix covering it: a lookup is one binary search.
template <typename Value>
class RangeMap {
 public:
  // `spans` are CIDR ranges: any two are nested or apart.
  void build(std::vector<Span<Value>> spans) {
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.length < b.length;
    });
    std::vector<const Span<Value>*> open;  // the spans holding the current value, outermost first
    auto startRange = [&](Value at, int carrier) {
      if (!starts_.empty() && starts_.back() == at) {
        carriers_.back() = static_cast<std::int8_t>(carrier);
        return;
      }
      starts_.push_back(at);
      carriers_.push_back(static_cast<std::int8_t>(carrier));
    };
    auto closeBefore = [&](const Value* next) {
      while (!open.empty() && (next == nullptr || open.back()->last < *next)) {
        Value last = open.back()->last;
        open.pop_back();
        if (last == ~Value{0}) continue;  // reaches the top of the space
        startRange(static_cast<Value>(last + 1), open.empty() ? kNone : open.back()->carrier);
      }
    };
    for (const auto& span : spans) {
      closeBefore(&span.first);
      startRange(span.first, span.carrier);
      open.push_back(&span);
    }
    closeBefore(nullptr);
    starts_.shrink_to_fit();
    carriers_.shrink_to_fit();
  }

  // The carrier (index into kCarriers) of `value`, or kNone.
  int find(Value value) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), value);
    if (it == starts_.begin()) return kNone;
    return carriers_[static_cast<std::size_t>(it - starts_.begin()) - 1];
  }

  static constexpr int kNone = -1;

 private:
  std::vector<Value> starts_;
  std::vector<std::int8_t> carriers_;
};

// The text in quotes for an error line: control characters escaped, long
// texts cut at a character boundary. `s` is valid UTF-8.
std::string quoted(std::string_view s) {
  constexpr std::size_t kMaxShown = 60;
  bool cut = s.size() > kMaxShown;
  if (cut) {
    std::size_t end = kMaxShown;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s = s.substr(0, end);
  }
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}

int carrierIndex(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kCarriers); ++i) {
    if (kCarriers[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

struct CarrierTable::Index {
  RangeMap<std::uint32_t> v4;  // IPv4, and IPv6 prefixes inside ::ffff:0:0/96
  RangeMap<Bits128> v6;        // the other IPv6 prefixes

  int find(const IPAddress& address) const {
    if (auto v4Form = ipv4Form(address)) return v4.find(bits32(*v4Form));
    return v6.find(bits128(address));
  }
};

CarrierTable::CarrierTable() : index_(std::make_unique<Index>()) {}
CarrierTable::~CarrierTable() = default;
CarrierTable::CarrierTable(CarrierTable&&) noexcept = default;
CarrierTable& CarrierTable::operator=(CarrierTable&&) noexcept = default;

std::variant<CarrierTable, std::string> CarrierTable::parse(std::string_view text,
                                                            std::string_view sourceName) {
  CarrierTable table;
  struct Seen {
    int carrier = 0;
    int line = 0;
  };
  std::unordered_map<Key, Seen, KeyHash> seen;
  auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  seen.reserve(lines);
  std::vector<Span<std::uint32_t>> v4Spans;
  std::vector<Span<Bits128>> v6Spans;
  table.prefixes_.reserve(lines);
  auto failure = forEachTableLine(
      text, sourceName, [&](std::string_view line, int lineNumber) -> std::optional<std::string> {
        std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) return "no comma (expected PREFIX,CARRIER)";
        std::string_view prefixText = trimBlanks(line.substr(0, comma));
        std::string_view carrierText = trimBlanks(line.substr(comma + 1));
        if (carrierText.find(',') != std::string_view::npos) {
          return "more than one comma (expected PREFIX,CARRIER)";
        }
        std::string why;
        auto prefix = parsePrefix(prefixText, &why);
        if (!prefix) return "bad prefix " + quoted(prefixText) + ": " + why;
        int carrier = carrierIndex(carrierText);
        if (carrier < 0) {
          return "unknown carrier " + quoted(carrierText) +
                 " (expected 移动, 电信, 联通 or 教育网)";
        }

        Key key = prefixKey(*prefix);
        auto [it, inserted] = seen.try_emplace(key, Seen{carrier, lineNumber});
        if (!inserted) {
          if (it->second.carrier == carrier) return std::nullopt;  // a repeat says nothing new
          return "prefix " + std::string(prefixText) + " already given on line " +
                 std::to_string(it->second.line) + " as " +
                 std::string(kCarriers[it->second.carrier]) + ", here as " +
                 std::string(kCarriers[carrier]);
        }
        if (auto v4 = ipv4Form(prefix->network)) {
          v4Spans.push_back(spanOf(bits32(*v4), key.length - 96, carrier));
        } else {
          v6Spans.push_back(spanOf(key.bits, key.length, carrier));
        }
        table.prefixes_.push_back(
            CarrierPrefix{*prefix, std::string(kCarriers[carrier]), lineNumber});
        return std::nullopt;
      });
  if (failure) return *failure;
  table.index_->v4.build(std::move(v4Spans));
  table.index_->v6.build(std::move(v6Spans));
  return table;
}

std::variant<CarrierTable, std::string> CarrierTable::load(const std::string& path) {
  std::string text;
  if (auto failure = readTableFile(path, kMaxFileBytes, text)) return *failure;
  return parse(text, path);
}

std::string_view CarrierTable::lookup(const IPAddress& address) const {
  if (!index_) return kUnknownCarrier;  // moved from
  int carrier = index_->find(address);
  return carrier < 0 ? kUnknownCarrier : kCarriers[static_cast<std::size_t>(carrier)];
}

std::string_view CarrierTable::lookup(std::string_view addressText) const {
  auto address = parseIP(addressText);
  return address ? lookup(*address) : kUnknownCarrier;
}

const std::vector<CarrierPrefix>& CarrierTable::prefixes() const { return prefixes_; }

}  // namespace netcheck::server
