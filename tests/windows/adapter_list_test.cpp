// The adapter list as GetAdaptersAddresses hands it over, built by hand, through
// the inventory's selection: what Wine cannot show (each adapter with DNS
// servers of its own, Chinese friendly names, a down adapter with addresses).
// Winsock's headers first, before anything that may include windows.h.
// clang-format off
#include "inventory/adapter_list_windows.h"
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "inventory/interface_selection.h"
#include "main/dns_merge.h"

namespace netcheck {
namespace {

// The addresses are text, parsed when AdapterList builds the structures. The defaults give an
// Ethernet adapter that is up.
struct FakeAdapter {
  std::wstring friendlyName;
  IF_OPER_STATUS status = IfOperStatusUp;
  IFTYPE type = IF_TYPE_ETHERNET_CSMACD;
  std::vector<const char*> unicast;
  std::vector<const char*> dns;
};

// Owns the linked structures of one adapter list.
class AdapterList {
 public:
  // Links the structures through their Next pointers in the given order, as GetAdaptersAddresses
  // returns them. An empty vector leaves first_ null.
  explicit AdapterList(const std::vector<FakeAdapter>& adapters) {
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const FakeAdapter& fake : adapters) {
      // emplace_back value-initializes the struct, so every pointer not set here, Next included,
      // starts null and ends its list.
      IP_ADAPTER_ADDRESSES& adapter = adapters_.emplace_back();
      // The name is kept in names_ so the pointer stays valid as long as the list; the Windows
      // field is not const.
      adapter.FriendlyName = const_cast<wchar_t*>(names_.emplace_back(fake.friendlyName).c_str());
      // Every adapter gets this same AdapterName text.
      adapter.AdapterName = const_cast<char*>("{6f1c2a8e-0000-4000-8000-000000000001}");
      adapter.OperStatus = fake.status;
      adapter.IfType = fake.type;
      IP_ADAPTER_UNICAST_ADDRESS* lastUnicast = nullptr;
      for (const char* text : fake.unicast) {
        IP_ADAPTER_UNICAST_ADDRESS& entry = unicast_.emplace_back();
        entry.Address = socketAddress(text);
        (lastUnicast ? lastUnicast->Next : adapter.FirstUnicastAddress) = &entry;
        lastUnicast = &entry;
      }
      IP_ADAPTER_DNS_SERVER_ADDRESS* lastServer = nullptr;
      for (const char* text : fake.dns) {
        IP_ADAPTER_DNS_SERVER_ADDRESS& entry = servers_.emplace_back();
        entry.Address = socketAddress(text);
        (lastServer ? lastServer->Next : adapter.FirstDnsServerAddress) = &entry;
        lastServer = &entry;
      }
      (previous ? previous->Next : first_) = &adapter;
      previous = &adapter;
    }
  }
  const IP_ADAPTER_ADDRESSES* first() const { return first_; }

 private:
  // A text that does not parse fails the test, yet still yields an entry with length 0, so
  // building goes on.
  SOCKET_ADDRESS socketAddress(const char* text) {
    sockaddr_storage& storage = addresses_.emplace_back();
    std::optional<IPAddress> ip = parseIP(text);
    EXPECT_TRUE(ip) << text;
    // Port 0 is passed, and the returned length is stored with the address; sockaddr_storage holds
    // either family.
    int length = ip ? static_cast<int>(socketAddressFor(*ip, 0, storage)) : 0;
    return SOCKET_ADDRESS{reinterpret_cast<sockaddr*>(&storage), length};
  }

  // Deques: an element keeps its address while others are added.
  std::deque<IP_ADAPTER_ADDRESSES> adapters_;
  std::deque<std::wstring> names_;
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
  std::deque<IP_ADAPTER_DNS_SERVER_ADDRESS> servers_;
  std::deque<sockaddr_storage> addresses_;
  IP_ADAPTER_ADDRESSES* first_ = nullptr;
};

// infoText, outboundLabel and probeServer are the expected results for these adapters and
// outboundIP.
struct AdapterCase {
  const char* name;
  std::vector<FakeAdapter> adapters;
  std::string outboundIP;
  std::string infoText;
  std::string outboundLabel;
  std::string probeServer;  // the outbound adapter's first DNS server
  // gtest prints only the case name for a failing parameter.
  friend void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }
};

class AdapterListTest : public testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterListTest, GivesTheEntriesAndTheProbeServer) {
  const AdapterCase& c = GetParam();
  // The list owns every structure reachable from first(), so it must stay alive during the
  // conversion.
  AdapterList list(c.adapters);
  // No resolver file on Windows: the shared list stays empty.
  InterfacesInfo info =
      buildInterfacesInfo(interfacesFromAdapterList(list.first()), {}, c.outboundIP);
  EXPECT_EQ(info.infoText, c.infoText);
  EXPECT_EQ(info.outboundLabel, c.outboundLabel);
  // An empty string is expected when the outbound adapter has no DNS server.
  EXPECT_EQ(outboundDNS(info.details, info.outboundLabel), c.probeServer);
}

// In every case using it, the loopback adapter is missing from the expected infoText.
const FakeAdapter kLoopback{L"Loopback Pseudo-Interface 1",
                            IfOperStatusUp,
                            IF_TYPE_SOFTWARE_LOOPBACK,
                            {"::1", "127.0.0.1"},
                            {}};

// Expected infoText gives each kept adapter as name|addresses|servers, joined by ';'. The fe80
// address, loopback, the down adapter and the tunnel adapter do not appear. An outbound IP
// matching no adapter gives the label 未知 with that IP. Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Adapters, AdapterListTest,
    testing::Values(
        AdapterCase{"OneChineseNamedAdapter",
                    {kLoopback,
                     {L"\u4ee5\u592a\u7f51",
                      IfOperStatusUp,
                      IF_TYPE_ETHERNET_CSMACD,
                      {"fe80::1c2a:3b4c:5d6e:7f80", "192.168.1.23"},
                      {"192.168.1.1", "114.114.114.114"}}},
                    "192.168.1.23",
                    "以太网|192.168.1.23|192.168.1.1,114.114.114.114",
                    "以太网 (192.168.1.23)",
                    "192.168.1.1"},
        AdapterCase{
            "EachAdapterItsOwnServers",
            {{L"\u4ee5\u592a\u7f51",
              IfOperStatusUp,
              IF_TYPE_ETHERNET_CSMACD,
              {"10.0.0.8"},
              {"10.0.0.1"}},
             {L"WLAN",
              IfOperStatusUp,
              IF_TYPE_IEEE80211,
              {"192.168.31.7", "192.168.31.8"},
              {"223.5.5.5", "fec0:0:0:ffff::1"}}},
            "192.168.31.8",
            "以太网|10.0.0.8|10.0.0.1;WLAN|192.168.31.7,192.168.31.8|223.5.5.5,fec0:0:0:ffff::1",
            "WLAN (192.168.31.8)",
            "223.5.5.5"},
        AdapterCase{"DownAdapterAndLoopbackLeftOut",
                    {kLoopback,
                     {L"\u672c\u5730\u8fde\u63a5",
                      IfOperStatusDown,
                      IF_TYPE_ETHERNET_CSMACD,
                      {"172.16.0.9"},
                      {"172.16.0.1"}},
                     {L"\u672c\u5730\u8fde\u63a5 2",
                      IfOperStatusUp,
                      IF_TYPE_ETHERNET_CSMACD,
                      {"172.17.0.9"},
                      {"172.17.0.1"}}},
                    "172.17.0.9",
                    "本地连接 2|172.17.0.9|172.17.0.1",
                    "本地连接 2 (172.17.0.9)",
                    "172.17.0.1"},
        AdapterCase{
            "OutboundAdapterWithoutServers",
            {{L"WLAN", IfOperStatusUp, IF_TYPE_IEEE80211, {"192.168.0.4"}, {}},
             {L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, {"10.1.1.4"}, {"10.1.1.1"}}},
            "192.168.0.4",
            "WLAN|192.168.0.4|;Ethernet|10.1.1.4|10.1.1.1",
            "WLAN (192.168.0.4)",
            ""},
        AdapterCase{
            "IPv6OnlyAdapterAndUnknownOutbound",
            {{L"Teredo Tunneling Pseudo-Interface",
              IfOperStatusUp,
              IF_TYPE_TUNNEL,
              {"2001:0:2851:782c::1"},
              {}},
             {L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, {"10.1.1.4"}, {"10.1.1.1"}}},
            "10.9.9.9",
            "Ethernet|10.1.1.4|10.1.1.1",
            "未知 (10.9.9.9)",
            ""},
        AdapterCase{"NoAdapters", {}, "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
