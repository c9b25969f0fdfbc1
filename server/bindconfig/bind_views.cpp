#include "bindconfig/bind_views.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

namespace netcheck::server {
namespace {

// The views' names and each carrier's answer: the addresses the check
// program labels with that carrier.
struct CarrierView {
  std::string_view carrier;
  std::string_view id;
  std::string_view answer;
};

constexpr std::array<CarrierView, 4> kCarrierViews{{
    {"移动", "mobile", "112.0.0.139"},
    {"电信", "telecom", "218.0.0.189"},
    {"联通", "unicom", "221.0.0.130"},
    {"教育网", "cernet", "166.111.0.61"},
}};

constexpr std::string_view kOtherId = "other";
constexpr std::uint32_t kMaxTTL = 2147483647;  // RFC 2181

// A prefix in one 128-bit space, as the carrier table sees it: an IPv4
// prefix as its IPv4-mapped IPv6 form (length plus 96), so that an IPv6
// prefix written inside ::ffff:0:0/96 is the IPv4 prefix it maps.
struct PrefixKey {
  std::array<std::uint8_t, 16> bytes{};
  int length = 0;  // 0..128
  friend auto operator<=>(const PrefixKey&, const PrefixKey&) = default;
};

constexpr int kMappedLength = 96;

std::array<std::uint8_t, 16> masked(std::array<std::uint8_t, 16> bytes, int length) {
  for (int bit = length; bit < 128; ++bit) {
    bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
  return bytes;
}

bool insideMappedSpace(const PrefixKey& key) {
  static const std::array<std::uint8_t, 16> kMapped{0, 0, 0,    0,    0, 0, 0, 0,
                                                    0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return key.length >= kMappedLength && masked(key.bytes, kMappedLength) == kMapped;
}

PrefixKey keyOf(const IPPrefix& prefix) {
  if (prefix.network.isV6) return {prefix.network.bytes, prefix.length};
  PrefixKey key;
  key.bytes[10] = key.bytes[11] = 0xff;
  std::copy_n(prefix.network.bytes.begin(), 4, key.bytes.begin() + 12);
  key.length = prefix.length + kMappedLength;
  return key;
}

// IPv4 before IPv6 (BIND compares a client only with its own family), then
// the most specific first, then by address.
bool moreSpecificFirst(const PrefixKey& a, const PrefixKey& b) {
  bool a4 = insideMappedSpace(a), b4 = insideMappedSpace(b);
  if (a4 != b4) return a4;
  if (a.length != b.length) return a.length > b.length;
  return a.bytes < b.bytes;
}

std::string prefixText(const PrefixKey& key) {
  if (insideMappedSpace(key)) {
    IPAddress v4 = IPAddress::v4({key.bytes[12], key.bytes[13], key.bytes[14], key.bytes[15]});
    return ipText(v4) + "/" + std::to_string(key.length - kMappedLength);
  }
  return ipText(IPAddress::v6(key.bytes)) + "/" + std::to_string(key.length);
}

// One element of an address match list.
struct AclEntry {
  PrefixKey prefix;
  bool negated = false;
};

// For each carrier, the address match list that holds exactly the addresses
// whose longest matching prefix in the table is that carrier's.
//
// Every prefix Q of another carrier that lies strictly inside a prefix P of
// this carrier is listed negated ("!Q;"), and each family's part of the
// list is ordered from the most specific prefix to the least. BIND stops at
// the first element that matches (a negated one rejects the client), so for
// an address the deciding element is the longest listed prefix holding it:
// - its longest match L is this carrier's: L is listed and nothing listed is
//   longer, so the client matches;
// - L is another carrier's and some P of this carrier holds the address: L
//   is longer than P and inside it, so it is listed negated and decides;
// - no prefix of this carrier holds the address: the negated ones all lie
//   inside such prefixes, so nothing matches.
// The carriers' lists are therefore disjoint, no view can shadow another,
// and their order in the file does not matter.
std::map<std::string, std::vector<AclEntry>, std::less<>> carrierAcls(const CarrierTable& table) {
  std::map<PrefixKey, std::string> owner;
  for (const CarrierPrefix& line : table.prefixes()) {
    owner[keyOf(line.prefix)] = line.carrier;  // the table has one carrier per prefix
  }
  std::map<std::string, std::set<PrefixKey>, std::less<>> positive, negative;
  for (const auto& [key, carrier] : owner) {
    positive[carrier].insert(key);
    // An IPv4 prefix lies only inside IPv4 prefixes: the table never gives
    // an IPv4 address the carrier of an IPv6 prefix such as ::/0.
    const int shortest = insideMappedSpace(key) ? kMappedLength : 0;
    for (int shorter = key.length - 1; shorter >= shortest; --shorter) {
      auto outer = owner.find(PrefixKey{masked(key.bytes, shorter), shorter});
      if (outer != owner.end() && outer->second != carrier) {
        negative[outer->second].insert(key);
      }
    }
  }
  std::map<std::string, std::vector<AclEntry>, std::less<>> acls;
  for (const auto& [carrier, keys] : positive) {
    std::vector<AclEntry>& acl = acls[carrier];
    for (const PrefixKey& key : keys) acl.push_back({key, false});
    for (const PrefixKey& key : negative[carrier]) acl.push_back({key, true});
    std::sort(acl.begin(), acl.end(), [](const AclEntry& a, const AclEntry& b) {
      return moreSpecificFirst(a.prefix, b.prefix);
    });
  }
  return acls;
}

std::string absoluteName(const std::string& name) { return name + "."; }

bool insideDomain(const std::string& host, const std::string& domain) {
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string zoneFileText(const BindViewOptions& options, std::string_view viewName,
                         std::string_view answer) {
  const std::string apex = absoluteName(options.domain);
  const std::string ttl = std::to_string(options.ttl);
  std::ostringstream out;
  out << "; " << options.domain << " as the clients of view \"" << viewName << "\" see it.\n"
      << "; Made by netcheck-server bind-config: changes here are lost on the next run.\n"
      << "$TTL " << ttl << "\n";
  out << apex << " " << ttl << " IN SOA " << absoluteName(options.nameServers.front().host)
      << " hostmaster." << apex << " " << options.serial << " 3600 900 1209600 " << ttl << "\n";
  std::vector<std::string> hosts;
  for (const BindNameServer& server : options.nameServers) {
    if (std::find(hosts.begin(), hosts.end(), server.host) != hosts.end()) continue;
    hosts.push_back(server.host);
    out << apex << " " << ttl << " IN NS " << absoluteName(server.host) << "\n";
  }
  out << apex << " " << ttl << " IN A " << answer << "\n";
  std::set<std::pair<std::string, std::string>> glued;
  for (const BindNameServer& server : options.nameServers) {
    if (!insideDomain(server.host, options.domain)) continue;
    if (!glued.insert({server.host, server.address}).second) continue;
    auto address = parseIP(server.address);
    const char* type = address && address->isV6 && !ipv4Form(*address) ? "AAAA" : "A";
    out << absoluteName(server.host) << " " << ttl << " IN " << type << " " << ipText(*address)
        << "\n";
  }
  return out.str();
}

std::string viewText(const BindViewOptions& options, std::string_view viewName,
                     std::string_view matchClients, const std::string& zoneFile) {
  std::ostringstream out;
  out << "view \"" << viewName << "\" {\n"
      << "\tmatch-clients { " << matchClients << "; };\n"
      << "\trecursion no;\n"
      << "\tzone \"" << options.domain << "\" {\n"
      << "\t\ttype primary;\n"
      << "\t\tfile \"" << options.zoneDirectory << "/" << zoneFile << "\";\n"
      << "\t};\n"
      << "};\n";
  return out.str();
}

// A host name: dot-separated labels of letters, digits and inner hyphens.
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    std::size_t length = end - start;
    if (length == 0 || length > 63) return false;
    if (name[start] == '-' || name[end - 1] == '-') return false;
    for (std::size_t i = start; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(c) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

std::string canonicalName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::variant<BindViewOptions, std::string> checkBindViewOptions(BindViewOptions options) {
  options.domain = canonicalName(options.domain);
  if (!isHostName(options.domain)) return "--domain: not a domain name: " + options.domain;
  if (options.nameServers.empty())
    return std::string("at least one --nameserver HOST=ADDR is needed");
  for (BindNameServer& server : options.nameServers) {
    server.host = canonicalName(server.host);
    if (!isHostName(server.host)) return "--nameserver: not a host name: " + server.host;
    if (server.host == options.domain) {
      return "--nameserver: " + server.host +
             " is the probe domain itself, whose address is the answer";
    }
    auto address = parseIP(server.address);
    if (!address) return "--nameserver: not an address: " + server.address;
    server.address = ipText(*address);
  }
  auto other = parseIP(options.otherAnswer);
  if (!other || !ipv4Form(*other))
    return "--other-answer: not an IPv4 address: " + options.otherAnswer;
  options.otherAnswer = ipText(*other);
  if (options.ttl > kMaxTTL) return "--ttl: at most " + std::to_string(kMaxTTL) + " seconds";
  const std::string& dir = options.zoneDirectory;
  if (dir.empty() || dir.front() != '/') return "the output directory must be an absolute path";
  for (char c : dir) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "--out: named cannot be given this path in its configuration: " + dir;
    }
  }
  while (options.zoneDirectory.size() > 1 && options.zoneDirectory.back() == '/') {
    options.zoneDirectory.pop_back();
  }
  return options;
}

std::vector<BindFile> makeBindFiles(const CarrierTable& table, const BindViewOptions& options) {
  auto acls = carrierAcls(table);
  std::vector<BindFile> files;
  std::ostringstream config;
  config << "// Views of " << options.domain
         << " made from the carrier prefix table by netcheck-server bind-config:\n"
         << "// changes here are lost on the next run. Include this file from named.conf;\n"
         << "// every other zone of that server must then be inside a view too.\n"
         << "//\n"
         << "// A carrier's ACL lists its own prefixes and, negated, the more specific\n"
         << "// prefixes of other carriers inside them, most specific first. BIND stops at\n"
         << "// the first element that matches, so a client gets the view of its longest\n"
         << "// matching prefix and no view shadows another.\n";
  for (const CarrierView& view : kCarrierViews) {
    auto acl = acls.find(view.carrier);
    if (acl == acls.end()) continue;
    const std::string name = "netcheck-" + std::string(view.id);
    const std::string zoneFile = std::string(view.id) + ".zone";
    files.push_back({zoneFile, zoneFileText(options, name, view.answer)});
    config << "\nacl \"" << name << "\" {\n";
    for (const AclEntry& entry : acl->second) {
      config << "\t" << (entry.negated ? "!" : "") << prefixText(entry.prefix) << ";\n";
    }
    config << "};\n\n" << viewText(options, name, "\"" + name + "\"", zoneFile);
  }
  const std::string otherName = "netcheck-" + std::string(kOtherId);
  const std::string otherFile = std::string(kOtherId) + ".zone";
  files.push_back({otherFile, zoneFileText(options, otherName, options.otherAnswer)});
  config << "\n" << viewText(options, otherName, "any", otherFile);
  files.push_back({kBindConfigFile, config.str()});
  return files;
}

}  // namespace netcheck::server
