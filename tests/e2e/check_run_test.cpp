/*
 * Runs the netcheck binary end to end inside a network namespace built by CheckRunTest. Each test
 * checks the binary's full console output, the JSON record it posted to the report server, and the
 * DNS queries its probe sent. A test first builds links and routes, then writes the /etc files,
 * starts the report server and the fake nameservers, and sets the probe's replies. Only then does
 * it run the binary with some standard input. The expected output is assembled from kConsoleHead,
 * report() and kConsoleTailAccepted. The expected record is a ClientData rendered both by
 * expectedRecord and by the program's own toJSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_fixture.h"

namespace netcheck::testing {
namespace {

using fakedns::kTypeA;
using fakedns::kTypeAAAA;

// Mixes a comment, a search line, extra spaces, a CR before the newline, an upper-case IPv6
// address, a tab separator and a repeated server. The constants below show what survives: the
// tab-separated line contributes nothing, and the other variants are accepted.
constexpr const char* kResolvConf =
    "# written by the test\n"
    "search example\n"
    "nameserver 198.51.100.53\n"
    "  nameserver   2001:DB8::53  \r\n"
    "nameserver\t192.0.2.1\n"
    "nameserver 198.51.100.53\n";

// The nameserver texts every inventory entry carries for kResolvConf.
constexpr const char* kEntryDNS = "198.51.100.53, 2001:DB8::53, 198.51.100.53";
// The same entries as kEntryDNS, joined by "," without spaces, as InterfacesInfo carries them.
constexpr const char* kEntryDNSCompact = "198.51.100.53,2001:DB8::53,198.51.100.53";
constexpr const char* kConfiguredDNS = "198.51.100.53, 2001:DB8::53";

// en0 carries the default route; the other links show what qualifies.
void addTypicalLinks(NetworkNamespace& ns) {
  // No route is added here. Each test adds its own default route, or none when that is what it
  // checks.
  ns.addVeth("en0");
  ns.ip("addr add 198.51.100.5/24 dev en0");
  // Both addresses on en0 are listed, in the order they were added.
  ns.ip("addr add 198.51.100.6/24 dev en0");
  ns.ip("link set en0 up");
  // A tun link counts like a veth once it is up and holds an IPv4 address.
  ns.addTun("utun3");
  ns.ip("addr add 203.0.113.2/24 dev utun3");
  ns.ip("link set utun3 up");
  ns.addVeth("en1");  // down: left out although it holds an address
  ns.ip("addr add 198.51.100.77/24 dev en1");
  ns.addVeth("en2");  // IPv6 only: left out
  ns.ip("addr add 2001:db8:1::5/64 dev en2 nodad");
  ns.ip("link set en2 up");
  ns.addVeth("en3");  // link-local IPv4 counts
  ns.ip("addr add 169.254.10.20/16 dev en3");
  ns.ip("link set en3 up");
}

// Lists en0, utun3 and en3 in the order they were added, leaving out the down en1 and the
// IPv6-only en2; each entry repeats the full kEntryDNS text, duplicate included.
std::string typicalInterfaces() {
  return std::string("  > en0\n") +
         "    IP:  198.51.100.5, 198.51.100.6\n"
         "    DNS: " +
         kEntryDNS +
         "\n"
         "  > utun3\n"
         "    IP:  203.0.113.2\n"
         "    DNS: " +
         kEntryDNS +
         "\n"
         "  > en3\n"
         "    IP:  169.254.10.20\n"
         "    DNS: " +
         kEntryDNS + "\n";
}

// The same inventory in record form: entries are name|addresses|nameservers joined by ";", and
// lists inside are comma-joined without spaces.
std::string typicalInterfacesInfo() {
  return std::string("en0|198.51.100.5,198.51.100.6|") + kEntryDNSCompact + ";utun3|203.0.113.2|" +
         kEntryDNSCompact + ";en3|169.254.10.20|" + kEntryDNSCompact;
}

// Builds the console body between the prompt and the tail. The labels and their padding must match
// the program's byte for byte, and an empty interfaces text leaves only the header followed by a
// blank line.
std::string report(const std::string& school, const std::string& outboundIF,
                   const std::string& probe, const std::string& interfaces) {
  return "正在收集网络信息，请稍候...\n"
         "\n"
         "学校名称:      " +
         school +
         "\n"
         "本地配置 IP:      " +
         outboundIF +
         "\n"
         "NAT出口 IP:       " +
         kPublicIP +
         "\n"
         "DNS拨测多线域名probe.netcheck.example结果:  " +
         probe +
         "\n"
         "DNS配置信息:\n" +
         interfaces + "\n";
}

// The record a test expects, written out field by field.
std::string expectedRecord(const ClientData& data) {
  // ordered_json keeps insertion order, so the keys come out in the order the program writes them
  // and the strings can be compared whole.
  nlohmann::ordered_json j;
  j["school"] = data.School;
  j["local_ip"] = data.LocalIP;
  j["public_ip"] = data.PublicIP;
  j["configured_dns"] = data.ConfiguredDNS;
  j["interfaces_info"] = data.InterfacesInfo;
  j["routes"] = data.Routes;
  j["outbound_if"] = data.OutboundIF;
  j["c4_result"] = data.C4Result;
  // The wire form escapes < > & as \u003c \u003e \u0026; none occur in these records.
  return j.dump();
}

TEST_F(CheckRunTest, ProbesTheOutboundInterfacesFirstNameserver) {
  addTypicalLinks(*ns_);
  ns_->ip("route add default via 198.51.100.1 dev en0");
  writeSystemFiles(kResolvConf);
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});
  dns_[0]->answerAAAA("probe.netcheck.example", {"2001:db8::c612:1"});

  // The input pads the name with leading spaces and with bytes after it, but the report and the
  // record carry only 清华大学.
  ProcessResult run = runNetcheck("  清华大学\xE3\x80\x80\n");

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kConsoleHead +
                         report("清华大学", "en0 (198.51.100.5)", "112.0.0.139 (移动)",
                                typicalInterfaces()) +
                         kConsoleTailAccepted);
  EXPECT_EQ(run.err, "");

  ClientData expected{"清华大学",           "198.51.100.5",          kPublicIP,
                      kConfiguredDNS,       typicalInterfacesInfo(), routesInside(),
                      "en0 (198.51.100.5)", "112.0.0.139 (移动)"};
  EXPECT_EQ(receivedRecord(), expectedRecord(expected));
  // The record is compared with both the hand-written form and the program's toJSON, so a change
  // to either the field order or the encoding shows up.
  EXPECT_EQ(receivedRecord(), toJSON(expected));

  // Every probe query went to the first nameserver over UDP: A and AAAA.
  std::multiset<std::uint16_t> types;
  for (const auto& q : dns_[0]->queries()) {
    EXPECT_EQ(q.transport, fakedns::Transport::kUDP);
    EXPECT_EQ(q.qname, "probe.netcheck.example");
    types.insert(q.qtype);
  }
  // Exactly one A and one AAAA query reached the first nameserver, so the probe made no retries
  // and used no other types.
  EXPECT_EQ(types, (std::multiset<std::uint16_t>{kTypeA, kTypeAAAA}));
  // Both exchanges with the report server travelled over one connection.
  EXPECT_EQ(server_->handshakes(), 1);
}

TEST_F(CheckRunTest, AnIPv6FirstNameserverIsAskedOnItsOwnAddress) {
  addTypicalLinks(*ns_);
  ns_->ip("route add default via 198.51.100.1 dev en0");
  writeSystemFiles("nameserver 2001:db8::53\nnameserver 198.51.100.53\n");
  // dns_[0] is the IPv6 server and dns_[1] the IPv4 one, matching the order of the nameserver
  // lines.
  startPeers({kDNSAddress6, kDNSAddress});
  dns_[0]->answerAAAA("probe.netcheck.example", {"2001:db8::c613:ff", "2001:db8::7"});
  dns_[0]->setReply("probe.netcheck.example", kTypeA, fakedns::DNSReply::records({}));

  ProcessResult run = runNetcheck("北京大学\n");

  EXPECT_EQ(run.exitCode, 0);
  std::string dnsLine = "    DNS: 2001:db8::53, 198.51.100.53\n";
  std::string interfaces = "  > en0\n    IP:  198.51.100.5, 198.51.100.6\n" + dnsLine +
                           "  > utun3\n    IP:  203.0.113.2\n" + dnsLine +
                           "  > en3\n    IP:  169.254.10.20\n" + dnsLine;
  std::string probe = "2001:db8::c613:ff (移动), 2001:db8::7 (未知)";
  EXPECT_EQ(run.out, kConsoleHead + report("北京大学", "en0 (198.51.100.5)", probe, interfaces) +
                         kConsoleTailAccepted);
  EXPECT_FALSE(dns_[0]->queries().empty());
  // The second nameserver is checked for silence, so falling back past the first is caught.
  EXPECT_TRUE(dns_[1]->queries().empty()) << "only the first nameserver is probed";
  auto record = nlohmann::json::parse(receivedRecord());
  EXPECT_EQ(record["c4_result"], probe);
  // Here the configured list keeps the lower-case spelling written in resolv.conf.
  EXPECT_EQ(record["configured_dns"], "2001:db8::53, 198.51.100.53");
}

TEST_F(CheckRunTest, WithoutADefaultRouteTheSystemResolverProbes) {
  addTypicalLinks(*ns_);
  writeSystemFiles(kResolvConf);
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"218.0.0.189"});
  dns_[0]->setReply("probe.netcheck.example", kTypeAAAA, fakedns::DNSReply::records({}));

  ProcessResult run = runNetcheck("人大附中");

  EXPECT_EQ(run.exitCode, 0);
  // With no default route, the outbound field is empty in both the report and the record, yet the
  // probe still gets the first nameserver's answer.
  EXPECT_EQ(run.out, kConsoleHead +
                         report("人大附中", "", "218.0.0.189 (电信)", typicalInterfaces()) +
                         kConsoleTailAccepted);
  ClientData expected{
      "人大附中",     "", kPublicIP,           kConfiguredDNS, typicalInterfacesInfo(),
      routesInside(), "", "218.0.0.189 (电信)"};
  EXPECT_EQ(receivedRecord(), expectedRecord(expected));
}

TEST_F(CheckRunTest, AnOutboundAddressHeldByNoListedLinkIsUnknown) {
  addTypicalLinks(*ns_);
  ns_->ip("addr add 198.51.100.99/32 dev lo");
  // The default route's source address sits on lo, which the inventory does not list, so the
  // outbound text uses the unknown label with that address.
  ns_->ip("route add default dev en0 src 198.51.100.99");
  writeSystemFiles(kResolvConf);
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"221.0.0.130"});

  // An empty line as the school name gives the default school text.
  ProcessResult run = runNetcheck("\n");

  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kConsoleHead +
                         report("未知学校", "未知 (198.51.100.99)", "221.0.0.130 (联通)",
                                typicalInterfaces()) +
                         kConsoleTailAccepted);
  ClientData expected{"未知学校",
                      "198.51.100.99",
                      kPublicIP,
                      kConfiguredDNS,
                      typicalInterfacesInfo(),
                      routesInside(),
                      "未知 (198.51.100.99)",
                      "221.0.0.130 (联通)"};
  EXPECT_EQ(receivedRecord(), expectedRecord(expected));
}

TEST_F(CheckRunTest, NoQualifyingLinkLeavesTheInventoryEmpty) {
  ns_->addVeth("en0");
  ns_->ip("addr add 198.51.100.5/24 dev en0");
  ns_->addVeth("en2");
  ns_->ip("addr add 2001:db8:1::5/64 dev en2 nodad");
  ns_->ip("link set en2 up");
  writeSystemFiles(kResolvConf);
  startPeers();
  dns_[0]->answerNameError("probe.netcheck.example");

  ProcessResult run = runNetcheck(std::nullopt);  // standard input closed at once

  EXPECT_EQ(run.exitCode, 0);
  // This failure text differs from the direct probe's not-found text; here the probe does not go
  // through the direct path, because there is no default route.
  std::string probe = "解析失败: Name or service not known";
  EXPECT_EQ(run.out, kConsoleHead + report("未知学校", "", probe, "") + kConsoleTailAccepted);
  // With no qualifying link, the configured DNS text is empty too, even though resolv.conf names
  // servers.
  ClientData expected{"未知学校", "", kPublicIP, "", "", routesInside(), "", probe};
  EXPECT_EQ(receivedRecord(), expectedRecord(expected));
}

TEST_F(CheckRunTest, SystemResolverSettingsChangeNothingInTheProbe) {
  addOutboundLink();
  // Each of these would send the probe over TCP, elsewhere or to the hosts
  // file if the probe read them.
  const std::string resolvConf =
      "nameserver 198.51.100.53\nsearch decoy.example\noptions use-vc ndots:5 timeout:9\n";
  // use-vc, the search domain, ndots and timeout would each change how the system resolver sends
  // the query.
  writeSystemFiles(resolvConf);
  // The hosts file maps the probe name to another address, which must not appear in the result.
  ns_->writeEtcFile("hosts", std::string("127.0.0.1 localhost\n") + kReportAddress +
                                 " report.netcheck.example\n203.0.113.99 probe.netcheck.example\n");
  ns_->writeEtcFile("host-aliases", "probe.netcheck.example decoy.example\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});
  dns_[0]->setReply("probe.netcheck.example", kTypeAAAA, fakedns::DNSReply::records({}));

  ProcessResult plain = runNetcheck("清华大学\n");
  // The second run adds resolver environment variables; its output and record must match the plain
  // run exactly.
  ProcessResult configured =
      runNetcheck("清华大学\n", {"PATH=/usr/bin:/bin", "RES_OPTIONS=use-vc attempts:4",
                                 "LOCALDOMAIN=decoy.example", "HOSTALIASES=/etc/host-aliases"});

  EXPECT_EQ(configured.exitCode, 0);
  EXPECT_EQ(configured.out, plain.out);
  EXPECT_NE(configured.out.find("结果:  112.0.0.139 (移动)\n"), std::string::npos)
      << configured.out;
  auto submissions = server_->requestsFor("/api/client_submit");
  ASSERT_EQ(submissions.size(), 2u);
  // Both runs posted the same body, so the environment changed nothing in the record either.
  EXPECT_EQ(submissions[1].body, submissions[0].body);
  EXPECT_EQ(nlohmann::json::parse(submissions[1].body)["c4_result"], "112.0.0.139 (移动)");
  EXPECT_EQ(dns_[0]->tcpConnections(), 0u);
  for (const auto& q : dns_[0]->queries()) {
    EXPECT_EQ(q.transport, fakedns::Transport::kUDP);
    EXPECT_EQ(q.qname, "probe.netcheck.example");
  }
  // Four queries means one A and one AAAA for each of the two runs, with no extra attempts caused
  // by the options.
  EXPECT_EQ(dns_[0]->queries().size(), 4u) << "A and AAAA, once per run";
}

}  // namespace
}  // namespace netcheck::testing
