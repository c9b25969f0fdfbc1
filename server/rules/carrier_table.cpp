#include "rules/carrier_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "rules/utf8_check.h"

namespace netcheck::server {
namespace {

constexpr std::array<std::string_view, 4> kCarriers{"移动", "电信", "联通", "教育网"};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Far above any real table (a full routing table is a few MB of text); a
// larger file is a wrong path, such as a device.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// A prefix in one 128-bit space: an IPv4 prefix as its IPv4-mapped IPv6
// form, its length plus 96. An IPv4 address and its mapped form then meet
// the same prefixes, and one index serves both families.
struct Key {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  int length = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t h = k.high * 0x9E3779B97F4A7C15ull;
    h ^= (k.low + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2)) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<std::uint64_t>(k.length) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

std::uint64_t bigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Key maskedKey(std::uint64_t high, std::uint64_t low, int length) {
  Key k{high, low, length};
  if (length <= 64) {
    k.high = length == 0 ? 0 : high & (~0ull << (64 - length));
    k.low = 0;
  } else if (length < 128) {
    k.low = low & (~0ull << (128 - length));
  }
  return k;
}

// The address's 128 bits, an address with an IPv4 form as ::ffff:a.b.c.d.
std::pair<std::uint64_t, std::uint64_t> addressBits(const IPAddress& address) {
  if (auto v4 = ipv4Form(address)) {
    std::uint64_t low = 0xffffull << 32;
    low |= (std::uint64_t{(*v4)[0]} << 24) | ((*v4)[1] << 16) | ((*v4)[2] << 8) | (*v4)[3];
    return {0, low};
  }
  return {bigEndian64(address.bytes.data()), bigEndian64(address.bytes.data() + 8)};
}

Key prefixKey(const IPPrefix& prefix) {
  auto [high, low] = addressBits(prefix.network);
  return maskedKey(high, low, prefix.network.isV6 ? prefix.length : prefix.length + 96);
}

const Key kMappedSpace = maskedKey(0, 0xffffull << 32, 96);

bool insideMappedSpace(const Key& k) {
  return k.length >= 96 && maskedKey(k.high, k.low, 96) == kMappedSpace;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
  for (std::size_t i = 0; i < kCarriers.size(); ++i) {
    if (kCarriers[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

struct CarrierTable::Index {
  struct Entry {
    int carrier = 0;  // into kCarriers
    int line = 0;
  };
  std::unordered_map<Key, Entry, KeyHash> entries;
  // Prefix lengths present, longest first: those inside ::ffff:0:0/96,
  // which alone an address with an IPv4 form meets, and the others.
  std::vector<int> mappedLengths;
  std::vector<int> otherLengths;

  const Entry* find(const IPAddress& address) const {
    auto [high, low] = addressBits(address);
    const auto& lengths = ipv4Form(address) ? mappedLengths : otherLengths;
    for (int length : lengths) {
      auto it = entries.find(maskedKey(high, low, length));
      if (it != entries.end()) return &it->second;
    }
    return nullptr;
  }

  void addLength(const Key& k) {
    (insideMappedSpace(k) ? mappedLengths : otherLengths).push_back(k.length);
  }

  void finish() {
    for (auto* lengths : {&mappedLengths, &otherLengths}) {
      std::sort(lengths->begin(), lengths->end(), std::greater<>());
      lengths->erase(std::unique(lengths->begin(), lengths->end()), lengths->end());
    }
  }
};

CarrierTable::CarrierTable() : index_(std::make_unique<Index>()) {}
CarrierTable::~CarrierTable() = default;
CarrierTable::CarrierTable(CarrierTable&&) noexcept = default;
CarrierTable& CarrierTable::operator=(CarrierTable&&) noexcept = default;

std::variant<CarrierTable, std::string> CarrierTable::parse(std::string_view text,
                                                            std::string_view sourceName) {
  CarrierTable table;
  Index& index = *table.index_;
  index.entries.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  int lineNumber = 0;
  auto fail = [&](const std::string& what) {
    return std::string(sourceName) + ":" + std::to_string(lineNumber) + ": " + what;
  };
  while (!text.empty()) {
    ++lineNumber;
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (!isValidUTF8(line)) return fail("not valid UTF-8");
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') continue;

    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return fail("no comma (expected PREFIX,CARRIER)");
    std::string_view prefixText = trimBlanks(line.substr(0, comma));
    std::string_view carrierText = trimBlanks(line.substr(comma + 1));
    if (carrierText.find(',') != std::string_view::npos) {
      return fail("more than one comma (expected PREFIX,CARRIER)");
    }
    std::string why;
    auto prefix = parsePrefix(prefixText, &why);
    if (!prefix) return fail("bad prefix " + quoted(prefixText) + ": " + why);
    int carrier = carrierIndex(carrierText);
    if (carrier < 0) {
      return fail("unknown carrier " + quoted(carrierText) +
                  " (expected 移动, 电信, 联通 or 教育网)");
    }

    Key key = prefixKey(*prefix);
    auto [it, inserted] = index.entries.try_emplace(key, Index::Entry{carrier, lineNumber});
    if (!inserted) {
      if (it->second.carrier == carrier) continue;  // a repeat says nothing new
      return fail("prefix " + std::string(prefixText) + " already given on line " +
                  std::to_string(it->second.line) + " as " +
                  std::string(kCarriers[it->second.carrier]) + ", here as " +
                  std::string(kCarriers[carrier]));
    }
    index.addLength(key);
    table.prefixes_.push_back(CarrierPrefix{*prefix, std::string(kCarriers[carrier]), lineNumber});
  }
  index.finish();
  return table;
}

std::variant<CarrierTable, std::string> CarrierTable::load(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return path + ": " + std::strerror(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > kMaxFileBytes) {
      std::fclose(file);
      return path + ": larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB";
    }
  }
  bool failed = std::ferror(file) != 0;
  int error = errno;
  std::fclose(file);
  if (failed) return path + ": " + std::strerror(error);
  return parse(text, path);
}

std::string_view CarrierTable::lookup(const IPAddress& address) const {
  if (!index_) return kUnknownCarrier;  // moved from
  const Index::Entry* entry = index_->find(address);
  return entry == nullptr ? kUnknownCarrier : kCarriers[entry->carrier];
}

std::string_view CarrierTable::lookup(std::string_view addressText) const {
  auto address = parseIP(addressText);
  return address ? lookup(*address) : kUnknownCarrier;
}

const std::vector<CarrierPrefix>& CarrierTable::prefixes() const { return prefixes_; }

}  // namespace netcheck::server
