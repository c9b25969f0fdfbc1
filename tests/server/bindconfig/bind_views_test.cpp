/*
 * Tests the in-process generator of BIND views. checkBindViewOptions validates options and makes
 * them canonical, and makeBindFiles turns a carrier table plus checked options into one zone file
 * per carrier, other.zone, and named.conf.netcheck, listed last. Exact-text tests pin the file
 * layout. ViewPicker re-reads the generated ACLs and chooses a view the way named does, so the
 * nesting cases can check that each client lands in the view of its longest matching prefix, as
 * CarrierTable::lookup reports it. Other tests check that output does not depend on table line
 * order and that bad options are refused with fixed messages.
 */
#include "bindconfig/bind_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace netcheck::testing {
namespace {

using server::BindFile;
using server::BindViewOptions;
using server::CarrierTable;

// A parse error is recorded as a non-fatal failure and an empty table is returned, so the test
// still runs and also fails on its own assertions.
CarrierTable tableOf(const std::string& text) {
  auto parsed = CarrierTable::parse(text, "carriers.csv");
  if (auto* why = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << *why;
    return {};
  }
  return std::move(std::get<CarrierTable>(parsed));
}

// Same pattern as tableOf: a refused set of options is reported and default options are returned.
BindViewOptions checked(BindViewOptions options) {
  auto result = server::checkBindViewOptions(std::move(options));
  if (auto* why = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *why;
    return {};
  }
  return std::get<BindViewOptions>(result);
}

// The options most tests start from, already passed through the checker so they are in canonical
// form.
BindViewOptions probeOptions() {
  BindViewOptions options;
  options.domain = "probe.netcheck.example";
  options.nameServers = {{"ns1.probe.netcheck.example", "192.0.2.53"}};
  options.zoneDirectory = "/var/lib/netcheck/bind";
  options.serial = 2026121601;
  return checked(options);
}

// Throws when no file has the name, so the caller never gets a reference past the end; gtest
// reports the exception as a test failure.
const BindFile& fileNamed(const std::vector<BindFile>& files, const std::string& name) {
  auto it =
      std::find_if(files.begin(), files.end(), [&](const BindFile& f) { return f.name == name; });
  if (it == files.end()) throw std::runtime_error("no file " + name);
  return *it;
}

TEST(BindViews, ConfigurationHasAnAclAndViewPerCarrierAndOneForEveryoneElse) {
  auto files = server::makeBindFiles(tableOf("# test table\n"
                                             "198.51.100.0/24,电信\n"
                                             "\n"
                                             "198.51.100.128/25,联通\n"
                                             "2001:db8:1::/48,电信\n"),
                                     probeOptions());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "telecom.zone");
  EXPECT_EQ(files[1].name, "unicom.zone");
  EXPECT_EQ(files[2].name, "other.zone");
  EXPECT_EQ(files[3].name, "named.conf.netcheck");  // last: it names the others
  EXPECT_EQ(files[3].content,
            "// Views of probe.netcheck.example made from the carrier prefix table by "
            "netcheck-server bind-config:\n"
            "// changes here are lost on the next run. Include this file from named.conf;\n"
            "// every other zone of that server must then be inside a view too.\n"
            "//\n"
            "// A carrier's ACL lists its own prefixes and, negated, the more specific\n"
            "// prefixes of other carriers inside them, most specific first. BIND stops at\n"
            "// the first element that matches, so a client gets the view of its longest\n"
            "// matching prefix and no view shadows another.\n"
            "\n"
            "acl \"netcheck-telecom\" {\n"
            "\t!198.51.100.128/25;\n"
            "\t198.51.100.0/24;\n"
            "\t2001:db8:1::/48;\n"
            "};\n"
            "\n"
            "view \"netcheck-telecom\" {\n"
            "\tmatch-clients { \"netcheck-telecom\"; };\n"
            "\trecursion no;\n"
            "\tzone \"probe.netcheck.example\" {\n"
            "\t\ttype primary;\n"
            "\t\tfile \"/var/lib/netcheck/bind/telecom.zone\";\n"
            "\t};\n"
            "};\n"
            "\n"
            "acl \"netcheck-unicom\" {\n"
            "\t198.51.100.128/25;\n"
            "};\n"
            "\n"
            "view \"netcheck-unicom\" {\n"
            "\tmatch-clients { \"netcheck-unicom\"; };\n"
            "\trecursion no;\n"
            "\tzone \"probe.netcheck.example\" {\n"
            "\t\ttype primary;\n"
            "\t\tfile \"/var/lib/netcheck/bind/unicom.zone\";\n"
            "\t};\n"
            "};\n"
            "\n"
            "view \"netcheck-other\" {\n"
            "\tmatch-clients { any; };\n"
            "\trecursion no;\n"
            "\tzone \"probe.netcheck.example\" {\n"
            "\t\ttype primary;\n"
            "\t\tfile \"/var/lib/netcheck/bind/other.zone\";\n"
            "\t};\n"
            "};\n");
}

// One host appears twice. NS records are written once per distinct host, in the order given, and
// address records only for hosts inside the probe domain, so dns.other.example gets an NS record
// but no glue. The IPv6 address is written in compressed form, and the ttl of 60 appears in $TTL,
// on every record and as the SOA's last field.
TEST(BindViews, ZoneHasSoaNameServersGlueInsideTheDomainAndTheAnswer) {
  BindViewOptions options = probeOptions();
  options.nameServers = {{"ns1.probe.netcheck.example", "192.0.2.53"},
                         {"ns1.probe.netcheck.example", "2001:db8:0:0::53"},
                         {"dns.other.example", "203.0.113.53"},
                         {"ns2.probe.netcheck.example", "192.0.2.54"}};
  options.ttl = 60;
  auto files = server::makeBindFiles(tableOf("203.0.113.0/24,移动\n"), checked(options));
  EXPECT_EQ(fileNamed(files, "mobile.zone").content,
            "; probe.netcheck.example as the clients of view \"netcheck-mobile\" see it.\n"
            "; Made by netcheck-server bind-config: changes here are lost on the next run.\n"
            "$TTL 60\n"
            "probe.netcheck.example. 60 IN SOA ns1.probe.netcheck.example. "
            "hostmaster.probe.netcheck.example. 2026121601 3600 900 1209600 60\n"
            "probe.netcheck.example. 60 IN NS ns1.probe.netcheck.example.\n"
            "probe.netcheck.example. 60 IN NS dns.other.example.\n"
            "probe.netcheck.example. 60 IN NS ns2.probe.netcheck.example.\n"
            "probe.netcheck.example. 60 IN A 112.0.0.139\n"
            "ns1.probe.netcheck.example. 60 IN A 192.0.2.53\n"
            "ns1.probe.netcheck.example. 60 IN AAAA 2001:db8::53\n"
            "ns2.probe.netcheck.example. 60 IN A 192.0.2.54\n");
}

// Each carrier's view answers one fixed IPv4 address for the probe name and has no AAAA record.
// otherAnswer sets the address served in other.zone. The ttl is left at its default, which these
// files show as 300.
TEST(BindViews, EachViewAnswersItsCarriersAddressAndNoAAAA) {
  BindViewOptions options = probeOptions();
  options.otherAnswer = "192.0.2.77";
  auto files = server::makeBindFiles(tableOf("10.1.0.0/16,移动\n10.2.0.0/16,电信\n"
                                             "10.3.0.0/16,联通\n10.4.0.0/16,教育网\n"),
                                     checked(options));
  const std::map<std::string, std::string> answers{{"mobile.zone", "112.0.0.139"},
                                                   {"telecom.zone", "218.0.0.189"},
                                                   {"unicom.zone", "221.0.0.130"},
                                                   {"cernet.zone", "166.111.0.61"},
                                                   {"other.zone", "192.0.2.77"}};
  // One zone per carrier plus other.zone, and one configuration file.
  ASSERT_EQ(files.size(), answers.size() + 1);
  for (const auto& [name, answer] : answers) {
    const std::string& zone = fileNamed(files, name).content;
    EXPECT_NE(zone.find("probe.netcheck.example. 300 IN A " + answer + "\n"), std::string::npos)
        << name;
    EXPECT_EQ(zone.find("probe.netcheck.example. 300 IN AAAA"), std::string::npos) << name;
  }
}

// With no prefixes, only other.zone and the configuration are written. The configuration has no
// ACL and one view that matches any client.
TEST(BindViews, AnEmptyTableGivesOneViewForEveryone) {
  auto files = server::makeBindFiles(CarrierTable(), probeOptions());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "other.zone");
  EXPECT_EQ(files[1].content.find("acl "), std::string::npos);
  EXPECT_NE(files[1].content.find("match-clients { any; };"), std::string::npos);
}

// Reads the ACLs of a generated configuration and picks a client's view the
// way BIND does: views in file order, each ACL's elements in order, the first
// element that matches deciding (a negated one rejecting).
class ViewPicker {
 public:
  // An 'acl "name"' line opens an ACL and a line of exactly '};' closes it. Each tab-indented line
  // inside becomes an element, with '!' marking a negated one. View names are collected in file
  // order.
  explicit ViewPicker(const std::string& config) {
    std::istringstream in(config);
    std::string line, acl;
    while (std::getline(in, line)) {
      if (line.rfind("acl \"", 0) == 0) {
        // The name is the text from offset 5, just after 'acl "', up to the next quote.
        acl = line.substr(5, line.find('"', 5) - 5);
        continue;
      }
      if (line == "};") acl.clear();
      // size > 2 leaves out lines too short to hold a prefix and its ';'.
      if (!acl.empty() && line.size() > 2 && line[0] == '\t') {
        bool negated = line[1] == '!';
        std::string text = line.substr(negated ? 2 : 1);
        text.pop_back();  // ';'
        auto prefix = server::parsePrefix(text);
        if (!prefix) ADD_FAILURE() << "not a prefix in the ACL: " << text;
        if (prefix) acls_[acl].push_back({*prefix, negated});
      }
      if (line.rfind("view \"", 0) == 0) views_.push_back(line.substr(6, line.find('"', 6) - 6));
    }
  }

  std::string pick(IPAddress client) const {
    // named takes IPv4 clients on IPv4 sockets: never in their mapped form.
    if (auto v4 = ipv4Form(client)) client = IPAddress::v4(*v4);
    for (const std::string& view : views_) {
      auto acl = acls_.find(view);
      if (acl == acls_.end()) return view;  // match-clients { any; }
      for (const Element& element : acl->second) {
        // Elements of the other address family are skipped. The first element that contains the
        // client decides: a plain one picks this view, and a negated one rejects it and moves on
        // to the next view.
        if (element.prefix.network.isV6 != client.isV6) continue;
        if (!element.prefix.contains(client)) continue;
        if (!element.negated) return view;
        break;
      }
    }
    // Reached only when no view matched; the generated files end with a catch-all view, so a
    // result of none means that view is missing.
    return "none";
  }

 private:
  struct Element {
    server::IPPrefix prefix;
    bool negated = false;
  };
  std::map<std::string, std::vector<Element>> acls_;
  std::vector<std::string> views_;
};

std::string viewOfCarrier(std::string_view carrier) {
  // Maps each carrier name that lookup returns to the view name the generator uses for it; the
  // last entry covers addresses in no prefix. std::less<> lets find take a string_view without
  // building a string.
  static const std::map<std::string, std::string, std::less<>> kViews{{"移动", "netcheck-mobile"},
                                                                      {"电信", "netcheck-telecom"},
                                                                      {"联通", "netcheck-unicom"},
                                                                      {"教育网", "netcheck-cernet"},
                                                                      {"未知", "netcheck-other"}};
  return kViews.find(carrier)->second;
}

struct NestingCase {
  std::string name;
  std::string table;
  std::vector<std::string> clients;
};

void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }

class ViewsFollowLongestMatch : public ::testing::TestWithParam<NestingCase> {};

TEST_P(ViewsFollowLongestMatch, EveryClientGetsTheViewOfItsLongestMatch) {
  CarrierTable table = tableOf(GetParam().table);
  auto files = server::makeBindFiles(table, probeOptions());
  // The configuration is the last file makeBindFiles returns.
  ViewPicker picker(files.back().content);
  // Each client, and the first and last address of every prefix.
  std::vector<IPAddress> clients;
  for (const std::string& text : GetParam().clients) clients.push_back(*parseIP(text));
  for (const server::CarrierPrefix& line : table.prefixes()) {
    IPAddress first = line.prefix.network, last = first;
    int bits = first.isV6 ? 128 : 32;
    for (int bit = line.prefix.length; bit < bits; ++bit) {
      last.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    clients.push_back(first);
    clients.push_back(last);
  }
  for (const IPAddress& client : clients) {
    // CarrierTable::lookup is the reference answer, so the views must agree with the table's own
    // longest-match rule.
    EXPECT_EQ(picker.pick(client), viewOfCarrier(table.lookup(client))) << ipText(client);
  }
}

// The tables nest alternating carriers up to four deep, put a carrier's prefix inside one of its
// own, mix a /32 with a /0, keep the two families apart, and nest IPv4-mapped IPv6 prefixes with
// plain IPv4 ones; the last case relies on pick turning mapped clients into IPv4.
INSTANTIATE_TEST_SUITE_P(
    Tables, ViewsFollowLongestMatch,
    ::testing::Values(
        NestingCase{"disjoint",
                    "10.0.0.0/8,移动\n172.16.0.0/12,电信\n",
                    {"10.9.9.9", "172.20.0.1", "192.0.2.1"}},
        NestingCase{"three_levels",
                    "10.0.0.0/8,电信\n10.1.0.0/16,联通\n10.1.2.0/24,电信\n10.1.2.128/25,教育网\n",
                    {"10.2.0.1", "10.1.3.1", "10.1.2.1", "10.1.2.200", "11.0.0.1"}},
        NestingCase{"same_carrier_inside",
                    "10.0.0.0/8,移动\n10.1.0.0/16,移动\n10.1.1.0/24,联通\n",
                    {"10.1.1.1", "10.1.2.1", "10.200.0.1"}},
        NestingCase{"siblings_inside_one",
                    "10.0.0.0/8,电信\n10.1.0.0/16,联通\n10.2.0.0/16,移动\n10.2.0.0/24,联通\n",
                    {"10.1.0.1", "10.2.0.1", "10.2.1.1", "10.3.0.1"}},
        NestingCase{"host_routes",
                    "192.0.2.0/24,电信\n192.0.2.7/32,移动\n0.0.0.0/0,联通\n",
                    {"192.0.2.7", "192.0.2.8", "8.8.8.8"}},
        NestingCase{"ipv6",
                    "2001:db8::/32,电信\n2001:db8:1::/48,联通\n2001:db8:1:2::/64,电信\n",
                    {"2001:db8::1", "2001:db8:1::1", "2001:db8:1:2::1", "2001:db9::1"}},
        NestingCase{"families_apart",
                    "::/0,移动\n::/1,联通\n10.0.0.0/8,电信\n",
                    {"10.0.0.1", "11.0.0.1", "2001:db8::1", "8000::1"}},
        NestingCase{"ipv6_inside_mapped_space",
                    "::ffff:10.0.0.0/104,电信\n10.1.0.0/16,联通\n::ffff:10.1.1.0/120,移动\n",
                    {"10.0.0.1", "10.1.0.1", "10.1.1.1", "::ffff:10.1.1.2", "11.0.0.1"}}),
    [](const auto& info) { return info.param.name; });

// forward and backward hold the same lines in opposite order. a and b check that two runs agree,
// and c checks that line order changes nothing.
TEST(BindViews, SameTableInAnyLineOrderGivesTheSameBytes) {
  const std::string lines[] = {"10.0.0.0/8,电信", "10.1.0.0/16,联通", "2001:db8::/32,移动",
                               "10.1.2.0/24,电信", "192.0.2.0/24,教育网"};
  std::string forward, backward;
  for (const std::string& line : lines) forward += line + "\n";
  for (auto it = std::rbegin(lines); it != std::rend(lines); ++it) backward += *it + "\n";
  auto a = server::makeBindFiles(tableOf(forward), probeOptions());
  auto b = server::makeBindFiles(tableOf(forward), probeOptions());
  auto c = server::makeBindFiles(tableOf(backward), probeOptions());
  ASSERT_EQ(a.size(), c.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].content, b[i].content);
    EXPECT_EQ(a[i].content, c[i].content);
  }
}

struct OptionFault {
  std::string name;
  BindViewOptions options;
  std::string why;
};

// Starts from a valid minimal set of options without running the checker, so each fault case
// changes only one thing.
BindViewOptions changed(const std::function<void(BindViewOptions&)>& change) {
  BindViewOptions options;
  options.domain = "probe.netcheck.example";
  options.nameServers = {{"ns1.probe.netcheck.example", "192.0.2.53"}};
  options.zoneDirectory = "/srv/bind";
  change(options);
  return options;
}

void PrintTo(const OptionFault& c, std::ostream* out) { *out << c.name; }

class BindViewOptionFaults : public ::testing::TestWithParam<OptionFault> {};

// The checker returns either the checked options or a reason string; each fault must give exactly
// its stated reason.
TEST_P(BindViewOptionFaults, AreRefusedWithTheReason) {
  auto result = server::checkBindViewOptions(GetParam().options);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), GetParam().why);
}

// Domains with spaces, quotes or empty labels are refused. A host may not start with a hyphen or
// be the probe domain itself, compared without regard to case or a final dot. 2147483648 is one
// above the largest ttl allowed. The directory must be absolute and contain no double quote, since
// it is written quoted into named's configuration.
INSTANTIATE_TEST_SUITE_P(
    Faults, BindViewOptionFaults,
    ::testing::Values(
        OptionFault{"domain_with_space", changed([](auto& o) { o.domain = "probe .example"; }),
                    "--domain: not a domain name: probe .example"},
        OptionFault{"domain_quote", changed([](auto& o) { o.domain = "a\";b.example"; }),
                    "--domain: not a domain name: a\";b.example"},
        OptionFault{"empty_label", changed([](auto& o) { o.domain = "probe..example"; }),
                    "--domain: not a domain name: probe..example"},
        OptionFault{"no_nameserver", changed([](auto& o) { o.nameServers.clear(); }),
                    "at least one --nameserver HOST=ADDR is needed"},
        OptionFault{"host_hyphen", changed([](auto& o) { o.nameServers[0].host = "-ns.example"; }),
                    "--nameserver: not a host name: -ns.example"},
        OptionFault{"host_is_domain",
                    changed([](auto& o) { o.nameServers[0].host = "Probe.Netcheck.Example."; }),
                    "--nameserver: probe.netcheck.example is the probe domain itself, whose "
                    "address is the answer"},
        OptionFault{"bad_address", changed([](auto& o) { o.nameServers[0].address = "192.0.2"; }),
                    "--nameserver: not an address: 192.0.2"},
        OptionFault{"other_v6", changed([](auto& o) { o.otherAnswer = "2001:db8::1"; }),
                    "--other-answer: not an IPv4 address: 2001:db8::1"},
        OptionFault{"ttl", changed([](auto& o) { o.ttl = 2147483648u; }),
                    "--ttl: at most 2147483647 seconds"},
        OptionFault{"relative_dir", changed([](auto& o) { o.zoneDirectory = "bind"; }),
                    "the output directory must be an absolute path"},
        OptionFault{"quote_in_dir", changed([](auto& o) { o.zoneDirectory = "/srv/a\"b"; }),
                    "--out: named cannot be given this path in its configuration: /srv/a\"b"}),
    [](const auto& info) { return info.param.name; });

// Canonical form lowercases names and drops their final dot, writes addresses in compressed
// lowercase, and removes trailing slashes from the directory.
TEST(BindViewOptions, NamesAreMadeCanonical) {
  BindViewOptions options = changed([](auto& o) {
    o.domain = "Probe.NetCheck.Example.";
    o.nameServers = {{"NS1.Probe.Netcheck.Example.", "2001:DB8:0::53"}};
    o.otherAnswer = "192.0.2.9";
    o.zoneDirectory = "/srv/bind//";
  });
  BindViewOptions result = checked(options);
  EXPECT_EQ(result.domain, "probe.netcheck.example");
  EXPECT_EQ(result.nameServers[0].host, "ns1.probe.netcheck.example");
  EXPECT_EQ(result.nameServers[0].address, "2001:db8::53");
  EXPECT_EQ(result.zoneDirectory, "/srv/bind");
}

}  // namespace
}  // namespace netcheck::testing
