/*
 * Builds store records for the store tests. sampleRecord fills every field with a large,
 * machine-like report whose school name and addresses vary with n. smallRecord fills a compact one
 * whose school, verdict and carriers the caller picks. Both set the derived fields directly
 * instead of computing them, so each test decides the schoolKey, verdict and carriers it checks
 * against.
 */
#include "sample_records.h"

namespace netcheck::testing {

server::RecordToStore sampleRecord(int n) {
  server::RecordToStore r;
  // n % 250 + 1 keeps the last octet in 1..250, so n = 0 and n = 250 both give .1. School names
  // stay distinct for each n, while addresses repeat every 250.
  std::string host = std::to_string(n % 250 + 1);
  r.peerIP = "203.0.113." + host;
  // The name mixes Chinese text, spaces, parentheses and double quotes, so storing it goes through
  // quoting and non-ASCII text.
  r.data.School = "第" + std::to_string(n) + "中学 (\"实验\" 校区)";
  r.data.LocalIP = "192.168.1." + host;
  r.data.PublicIP = "203.0.113." + host;
  r.data.ConfiguredDNS = "192.168.1.1, 202.96.134.133";
  std::string interfaces;
  // The twelve interface lines and the 75 route lines below make up most of the record's size.
  for (int i = 0; i < 12; ++i) {
    interfaces += "en" + std::to_string(i) + "|192.168." + std::to_string(i) + "." + host +
                  "|fe80::1c2b:3aff:fe4d:" + std::to_string(1000 + i) +
                  "|255.255.255.0|00:1c:42:2b:3a:" + std::to_string(10 + i) +
                  "|mtu 1500|status active|media autoselect (1000baseT <full-duplex>)\n";
  }
  r.data.InterfacesInfo = interfaces;
  std::string routes =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags  "
      "Netif Expire\n";
  for (int i = 0; i < 75; ++i) {
    routes += "10." + std::to_string(i) + ".0.0/16        192.168.1.1        UGSc   en0\n";
  }
  r.data.Routes = routes;
  r.data.OutboundIF = "en0 (192.168.1." + host + ")";
  r.data.C4Result = "218.0.0.189 (电信), 58.0.0.17 (联通)";
  // The key is the raw name, not passed through schoolKey(). Tests that depend on the server's
  // keying must overwrite it.
  r.derived.schoolKey = r.data.School;
  r.derived.dnsCarriers = {"电信", "联通"};
  r.derived.publicCarrier = "电信";
  r.derived.verdict = "cross_carrier";
  r.derived.ipMismatch = false;
  return r;
}

server::RecordToStore smallRecord(const std::string& school, const std::string& verdict,
                                  const std::string& publicCarrier,
                                  const std::vector<std::string>& dnsCarriers) {
  server::RecordToStore r;
  r.peerIP = "198.51.100.7";
  r.data.School = school;
  r.data.LocalIP = "10.0.0.7";
  r.data.PublicIP = "198.51.100.7";
  r.data.ConfiguredDNS = "10.0.0.1";
  r.data.InterfacesInfo = "en0|10.0.0.7|10.0.0.1";
  r.data.Routes = "default 10.0.0.1 UGScg en0\n";
  r.data.OutboundIF = "en0 (10.0.0.7)";
  r.data.C4Result = "218.0.0.189 (电信)";
  // As in sampleRecord, the key equals the name exactly as given.
  r.derived.schoolKey = school;
  r.derived.dnsCarriers = dnsCarriers;
  r.derived.publicCarrier = publicCarrier;
  r.derived.verdict = verdict;
  return r;
}

}  // namespace netcheck::testing
