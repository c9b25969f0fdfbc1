/*
 * Tests buildInterfacesInfo, which turns the system's interfaces, a shared nameserver list and the
 * outbound address text into per-interface details, an infoText string and an outbound label. A
 * table of cases runs through one parameterised test that flattens the details into name and IP
 * entries and compares them, the text and the label with what the case expects. A separate test
 * covers interfaces that carry their own nameservers. The cases show that interfaces that are down
 * or loopback give no entry, and neither does an interface with no non-loopback IPv4 address. They
 * also show that IPv4-mapped IPv6 addresses are written dotted and that the label names an
 * interface holding the outbound address, falling back to "未知".
 */
#include "inventory/interface_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

// An address as the system would list it; nullopt for a link-layer address.
std::optional<IPAddress> addr(const char* text) {
  // A failed parse records a non-fatal failure naming the text, so a mistyped address in a case is
  // reported rather than quietly becoming a nullopt (link-layer) entry.
  std::optional<IPAddress> parsed = parseIP(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed;
}

// Stands for an address of a non-IP kind; cases mix it among real addresses to check that such
// addresses are skipped without disturbing the order of the rest.
const std::optional<IPAddress> kLinkLayer = std::nullopt;

// Field order is name, up, loopback, addresses, as the down and loopback cases spell out. No
// per-interface nameserver list is given, so these interfaces fall back to the shared list, as en0
// does in the last test.
SystemInterface upIf(const char* name, std::vector<std::optional<IPAddress>> addresses) {
  return SystemInterface{name, true, false, std::move(addresses)};
}

// Holds only the name and IP texts, so equality checks which interfaces were kept, in what order
// and with which addresses; PrintTo shows just the name in failure messages.
struct Entry {
  std::string name;
  std::vector<std::string> ips;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }
};

// interfaces are in system order, outboundIP is the text to match, and entries, infoText and
// outboundLabel are the expected results. name becomes the test's suffix.
struct SelectionCase {
  const char* name;
  std::vector<SystemInterface> interfaces;
  std::vector<std::string> nameservers;
  std::string outboundIP;
  std::vector<Entry> entries;
  std::string infoText;
  std::string outboundLabel;
  friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }
};

class BuildInterfacesInfoTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(BuildInterfacesInfoTest, SelectsAndDescribes) {
  const SelectionCase& c = GetParam();
  InterfacesInfo info = buildInterfacesInfo(c.interfaces, c.nameservers, c.outboundIP);
  std::vector<Entry> entries;
  // No case here gives an interface its own nameservers, so every kept entry must carry the shared
  // list unchanged. Each entry must also have at least one IP: an interface with nothing
  // qualifying is dropped, not listed empty.
  for (const InterfaceDetails& d : info.details) {
    entries.push_back(Entry{d.Name, d.IPs});
    EXPECT_EQ(d.DNS, c.nameservers) << d.Name;
    EXPECT_FALSE(d.IPs.empty()) << d.Name;
  }
  // Compared as a vector, so the entries must also follow the order of the input interfaces.
  EXPECT_EQ(entries, c.entries);
  EXPECT_EQ(info.infoText, c.infoText);
  EXPECT_EQ(info.outboundLabel, c.outboundLabel);
}

// Shared nameservers, which appear comma-joined as the third field of each infoText entry.
const std::vector<std::string> kTwoServers = {"192.168.1.1", "8.8.8.8"};

INSTANTIATE_TEST_SUITE_P(
    Interfaces, BuildInterfacesInfoTest,
    testing::Values(
        SelectionCase{
            "TwoInterfacesTwoNameservers",
            {upIf("en0", {kLinkLayer, addr("192.168.1.5")}), upIf("utun3", {addr("10.8.0.2")})},
            kTwoServers,
            "192.168.1.5",
            {{"en0", {"192.168.1.5"}}, {"utun3", {"10.8.0.2"}}},
            "en0|192.168.1.5|192.168.1.1,8.8.8.8;utun3|10.8.0.2|192.168.1.1,8.8.8.8",
            "en0 (192.168.1.5)"},
        SelectionCase{"NoNameservers",
                      {upIf("en0", {addr("192.168.1.5")})},
                      {},
                      "192.168.1.5",
                      {{"en0", {"192.168.1.5"}}},
                      "en0|192.168.1.5|",
                      "en0 (192.168.1.5)"},
        SelectionCase{"DownInterfaceLeftOut",
                      {SystemInterface{"en1", false, false, {addr("192.168.2.5")}},
                       upIf("en0", {addr("192.168.1.5")})},
                      {"1.1.1.1"},
                      "192.168.2.5",
                      {{"en0", {"192.168.1.5"}}},
                      "en0|192.168.1.5|1.1.1.1",
                      "未知 (192.168.2.5)"},
        SelectionCase{"LoopbackInterfaceLeftOut",
                      {SystemInterface{"lo0", true, true, {addr("127.0.0.1"), addr("10.9.9.9")}}},
                      {"1.1.1.1"},
                      "10.9.9.9",
                      {},
                      "",
                      "未知 (10.9.9.9)"},
        SelectionCase{"LoopbackAddressesSkipped",
                      {upIf("en0", {addr("127.0.0.2"), addr("::1"), addr("::ffff:127.0.0.1"),
                                    addr("192.168.1.5")})},
                      {},
                      "",
                      {{"en0", {"192.168.1.5"}}},
                      "en0|192.168.1.5|",
                      ""},
        SelectionCase{
            "OnlyLoopbackAddresses", {upIf("en0", {addr("127.0.0.2")})}, {}, "", {}, "", ""},
        SelectionCase{"IPv6OnlyGivesNoEntry",
                      {upIf("en2", {kLinkLayer, addr("fe80::1"), addr("2001:db8::5")}),
                       upIf("en0", {addr("192.168.1.5")})},
                      {},
                      "",
                      {{"en0", {"192.168.1.5"}}},
                      "en0|192.168.1.5|",
                      ""},
        SelectionCase{
            "IPv4CompatibleIsNotIPv4", {upIf("en2", {addr("::102:304")})}, {}, "", {}, "", ""},
        SelectionCase{"MappedAddressWrittenDotted",
                      {upIf("en0", {addr("::ffff:c0a8:105")})},
                      {},
                      "192.168.1.5",
                      {{"en0", {"192.168.1.5"}}},
                      "en0|192.168.1.5|",
                      "en0 (192.168.1.5)"},
        SelectionCase{"LinkLocalIPv4Kept",
                      {upIf("en5", {addr("169.254.10.20")})},
                      {},
                      "",
                      {{"en5", {"169.254.10.20"}}},
                      "en5|169.254.10.20|",
                      ""},
        SelectionCase{
            "AddressesInSystemOrder",
            {upIf("en0", {addr("10.0.0.9"), kLinkLayer, addr("2001:db8::9"), addr("10.0.0.3")})},
            {"9.9.9.9"},
            "10.0.0.3",
            {{"en0", {"10.0.0.9", "10.0.0.3"}}},
            "en0|10.0.0.9,10.0.0.3|9.9.9.9",
            "en0 (10.0.0.3)"},
        SelectionCase{"OutboundHeldByNone",
                      {upIf("en0", {addr("192.168.1.5")})},
                      {},
                      "198.51.100.99",
                      {{"en0", {"192.168.1.5"}}},
                      "en0|192.168.1.5|",
                      "未知 (198.51.100.99)"},
        SelectionCase{"LaterHolderOverrides",
                      {upIf("en0", {addr("10.0.0.1")}), upIf("bridge0", {addr("10.0.0.1")})},
                      {},
                      "10.0.0.1",
                      {{"en0", {"10.0.0.1"}}, {"bridge0", {"10.0.0.1"}}},
                      "en0|10.0.0.1|;bridge0|10.0.0.1|",
                      "bridge0 (10.0.0.1)"},
        SelectionCase{"OutboundMatchIsByText",
                      {upIf("en0", {addr("10.0.0.1")})},
                      {},
                      "010.0.0.1",
                      {{"en0", {"10.0.0.1"}}},
                      "en0|10.0.0.1|",
                      "未知 (010.0.0.1)"},
        SelectionCase{"EmptyOutboundGivesEmptyLabel",
                      {upIf("en0", {addr("192.168.1.5")})},
                      kTwoServers,
                      "",
                      {{"en0", {"192.168.1.5"}}},
                      "en0|192.168.1.5|192.168.1.1,8.8.8.8",
                      ""},
        SelectionCase{
            "NoQualifyingInterface",
            {SystemInterface{"lo0", true, true, {addr("127.0.0.1")}},
             SystemInterface{"en0", false, false, {addr("192.168.1.5")}}, upIf("gif0", {})},
            kTwoServers,
            "",
            {},
            "",
            ""},
        SelectionCase{
            "NoInterfacesAtAll", {}, kTwoServers, "192.168.1.5", {}, "", "未知 (192.168.1.5)"},
        SelectionCase{"NonIPKindsSkipped",
                      {upIf("en0", {kLinkLayer, kLinkLayer}),
                       upIf("en1", {kLinkLayer, addr("172.16.0.7"), kLinkLayer})},
                      {},
                      "172.16.0.7",
                      {{"en1", {"172.16.0.7"}}},
                      "en1|172.16.0.7|",
                      "en1 (172.16.0.7)"}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

// Where the system lists nameservers per interface (Windows), each entry
// carries its own and the shared list is not used, even for an interface
// that has none.
TEST(BuildInterfacesInfoTest, OwnNameserversReplaceTheSharedList) {
  // The fifth field is the interface's own nameserver list. Once set, even to an empty vector as
  // for VPN, it replaces the shared list for that interface, while en0, built without one, still
  // gets kTwoServers.
  std::vector<SystemInterface> interfaces = {
      SystemInterface{"以太网", true, false, {addr("10.0.0.8")}, std::vector<std::string>{"10.0.0.1"}},
      SystemInterface{"WLAN", true, false, {addr("192.168.31.7")},
                      std::vector<std::string>{"223.5.5.5", "fec0:0:0:ffff::1"}},
      SystemInterface{"VPN", true, false, {addr("172.20.0.2")}, std::vector<std::string>{}},
      upIf("en0", {addr("192.168.1.5")})};
  InterfacesInfo info = buildInterfacesInfo(interfaces, kTwoServers, "192.168.31.7");
  ASSERT_EQ(info.details.size(), 4u);
  EXPECT_EQ(info.details[0].DNS, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(info.details[1].DNS, (std::vector<std::string>{"223.5.5.5", "fec0:0:0:ffff::1"}));
  EXPECT_TRUE(info.details[2].DNS.empty());
  EXPECT_EQ(info.details[3].DNS, kTwoServers);
  // Non-ASCII interface names and an IPv6 nameserver appear in infoText exactly as given.
  EXPECT_EQ(info.infoText,
            "以太网|10.0.0.8|10.0.0.1;WLAN|192.168.31.7|223.5.5.5,fec0:0:0:ffff::1;VPN|172.20.0.2|;"
            "en0|192.168.1.5|192.168.1.1,8.8.8.8");
  EXPECT_EQ(info.outboundLabel, "WLAN (192.168.31.7)");
}

}  // namespace
}  // namespace netcheck
