// The client address behind trusted proxies, against a plain re-reading of
// the rule: the first input byte picks the peer and the trusted prefixes,
// the rest is the X-Forwarded-For value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rules/forwarded_for.h"

namespace {

using netcheck::IPAddress;
using netcheck::server::IPPrefix;

bool trusted(const IPAddress& a, const std::vector<IPPrefix>& proxies) {
  for (const auto& p : proxies) {
    if (p.contains(a)) return true;
  }
  return false;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Re-reads the rule. An untrusted peer is the client. Otherwise the elements are walked from the
// right, each parsed address becoming the client. The walk stops at an unparsable element, keeping
// the last address taken, or at the first untrusted address, which stays the client.
IPAddress expected(const IPAddress& peer, std::string_view header,
                   const std::vector<IPPrefix>& proxies) {
  if (!trusted(peer, proxies)) return peer;
  // Starting with one empty element makes "a,,b" split into three, and a trailing comma leave a
  // final empty element that does not parse.
  std::vector<std::string> elements{""};
  for (char c : header) {
    if (c == ',') {
      elements.emplace_back();
    } else {
      elements.back() += c;
    }
  }
  // An empty header has no elements at all, so the client stays the peer.
  if (header.empty()) elements.clear();
  IPAddress client = peer;
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    auto address = netcheck::parseIP(trimmed(*it));
    if (!address) break;
    client = *address;
    if (!trusted(client, proxies)) break;
  }
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kPeers[] = {"10.0.0.1", "203.0.113.9", "::1", "::ffff:10.1.1.1"};
  // The sets run from none, to one IPv4 network, to mixed IPv4 and IPv6, to every address.
  static const std::vector<IPPrefix> kTrustSets[] = {
      {},
      {*netcheck::server::parsePrefix("10.0.0.0/8")},
      {*netcheck::server::parsePrefix("10.0.0.0/8"), *netcheck::server::parsePrefix("::1/128"),
       *netcheck::server::parsePrefix("2001:db8::/32")},
      {*netcheck::server::parsePrefix("0.0.0.0/0"), *netcheck::server::parsePrefix("::/0")},
  };
  IPAddress peer = *netcheck::parseIP(kPeers[data[0] & 3]);
  const auto& proxies = kTrustSets[(data[0] >> 2) & 3];
  std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  bool absent = (data[0] & 0x10) != 0;

  IPAddress got = netcheck::server::clientAddress(
      peer, absent ? std::nullopt : std::optional<std::string_view>(header), proxies);
  // With no header the answer must be the peer, whatever the trust set.
  IPAddress want = absent ? peer : expected(peer, header, proxies);
  if (!(got == want)) std::abort();
  return 0;
}
