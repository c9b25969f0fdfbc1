// netcheck.exe, the Windows program, under Wine inside the test's network
// namespace, against the same report server and nameserver as the Linux
// binary; the Linux binary runs beside it where the bytes must be the same.
#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_fixture.h"
#include "route_listings.h"
#include "tls_server/connect_proxy.h"
#include "wine_run.h"

namespace netcheck::testing {
namespace {

using fakedns::kTypeA;
using fakedns::kTypeAAAA;

// The PATH entry given to every Windows run below that sets its own environment.
constexpr const char* kWinePath = "PATH=/usr/bin:/bin";

// Expected console text between the fixed head and tail: school, outbound interface, public
// address, probe result, then the adapter entries. An empty outboundIF leaves that label with
// nothing after it.
std::string report(const std::string& school, const std::string& outboundIF,
                   const std::string& probe, const std::string& interfaces) {
  return "正在收集网络信息，请稍候...\n\n学校名称:      " + school +
         "\n本地配置 IP:      " + outboundIF + "\nNAT出口 IP:       " + kPublicIP +
         "\nDNS拨测多线域名probe.netcheck.example结果:  " + probe + "\nDNS配置信息:\n" +
         interfaces + "\n";
}

std::string entry(const std::string& name, const std::string& ips, const std::string& dns) {
  return "  > " + name + "\n    IP:  " + ips + "\n    DNS: " + dns + "\n";
}

// GBK to UTF-8 with glibc's converter, apart from Wine's.
std::string utf8FromGBK(std::string_view gbk) {
  // Failures are reported with EXPECT, so the test records them and carries on.
  iconv_t converter = iconv_open("UTF-8", "GBK");
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
  std::string in(gbk);
  // Twice the input is enough: a two-byte GBK character becomes at most three UTF-8 bytes, and a
  // single byte becomes one.
  std::string out(in.size() * 2, '\0');
  char* inPtr = in.data();
  char* outPtr = out.data();
  std::size_t inLeft = in.size();
  std::size_t outLeft = out.size();
  EXPECT_NE(iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
  iconv_close(converter);
  // outLeft is the unused tail of the buffer, so this trims out to the bytes iconv wrote.
  out.resize(out.size() - outLeft);
  return out;
}

std::string recordWithoutRoutes(const std::string& body) {
  // ordered_json keeps the body's key order, so two dumps compare equal only when the fields and
  // their order match.
  nlohmann::ordered_json record = nlohmann::ordered_json::parse(body);
  record.erase("routes");
  return record.dump();
}

class WineCheckRunTest : public WineRunTest {
 protected:
  ProcessResult runLinux(const std::optional<std::string>& input) {
    // Runs the Linux binary in the same namespace with a 60 s limit.
    return ns_->exec({NETCHECK_BINARY}, input, std::chrono::seconds(60));
  }

  // Request bodies recorded for the submit path; index 0 is taken as the first run's record.
  std::vector<std::string> submissions() {
    std::vector<std::string> bodies;
    for (const auto& request : server_->requestsFor("/api/client_submit")) {
      bodies.push_back(request.body);
    }
    return bodies;
  }
};

TEST_F(WineCheckRunTest, OneAdapterGivesTheBytesOfTheLinuxRun) {
  addOutboundLink();
  writeSystemFiles("nameserver 198.51.100.53\nnameserver 192.0.2.1\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});
  dns_[0]->answerAAAA("probe.netcheck.example", {"2001:db8::c612:1"});

  // Padding around the name and CR LF must be stripped, since the report shows the bare name.
  ProcessResult windows = runWindows("  清华大学\xE3\x80\x80\r\n");

  ASSERT_FALSE(windows.timedOut);
  EXPECT_EQ(windows.exitCode, 0) << windows.err;
  std::string probe = "112.0.0.139 (移动)";
  // All of stdout is compared byte for byte.
  EXPECT_EQ(windows.out, kConsoleHead +
                             report("清华大学", "en0 (198.51.100.5)", probe,
                                    entry("en0", "198.51.100.5", "198.51.100.53, 192.0.2.1")) +
                             kConsoleTailAccepted);
  // interfaces_info joins fields with '|' and addresses with ',' and no space, unlike the
  // console's ", ".
  ClientData expected{"清华大学",
                      "198.51.100.5",
                      kPublicIP,
                      "198.51.100.53, 192.0.2.1",
                      "en0|198.51.100.5|198.51.100.53,192.0.2.1",
                      std::string(kEnglishRouteListing),
                      "en0 (198.51.100.5)",
                      probe};
  ASSERT_EQ(submissions().size(), 1u);
  EXPECT_EQ(submissions()[0], toJSON(expected));
  // The probe: A and AAAA to the first nameserver, over UDP only.
  std::multiset<std::uint16_t> types;
  for (const auto& q : dns_[0]->queries()) {
    EXPECT_EQ(q.transport, fakedns::Transport::kUDP);
    if (q.qname == "probe.netcheck.example") types.insert(q.qtype);
  }
  EXPECT_EQ(types, (std::multiset<std::uint16_t>{kTypeA, kTypeAAAA}));
  // No TCP fallback happened.
  EXPECT_EQ(dns_[0]->tcpConnections(), 0u);
  // The /api/ip request and the submission share one handshake.
  EXPECT_EQ(server_->handshakes(), 1) << "both exchanges over one TLS connection";

  // The Linux binary in the same namespace prints the same bytes and sends
  // the same record apart from the routing table.
  ProcessResult onLinux = runLinux("  清华大学\xE3\x80\x80\n");
  EXPECT_EQ(onLinux.out, windows.out);
  ASSERT_EQ(submissions().size(), 2u);
  // The routing tables differ between the two platforms, so they are removed before comparing.
  EXPECT_EQ(recordWithoutRoutes(submissions()[1]), recordWithoutRoutes(submissions()[0]));
}

TEST_F(WineCheckRunTest, TwoAdaptersListedAndOneDownLeftOut) {
  addOutboundLink();
  // en1 holds two addresses, which show up in one entry separated by ", ".
  ns_->addVeth("en1");
  ns_->ip("addr add 192.0.2.7/24 dev en1");
  ns_->ip("addr add 192.0.2.8/24 dev en1");
  ns_->ip("link set en1 up");
  // en2 gets an address but is never set up.
  ns_->addVeth("en2");  // down: left out although it holds an address
  ns_->ip("addr add 203.0.113.77/24 dev en2");
  writeSystemFiles("nameserver 198.51.100.53\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"221.0.0.130"});
  // An empty AAAA answer, so only the A result appears.
  dns_[0]->setReply("probe.netcheck.example", kTypeAAAA, fakedns::DNSReply::records({}));

  ProcessResult windows = runWindows("一中\n");

  EXPECT_EQ(windows.exitCode, 0);
  EXPECT_EQ(windows.out, kConsoleHead +
                             report("一中", "en0 (198.51.100.5)", "221.0.0.130 (联通)",
                                    entry("en0", "198.51.100.5", "198.51.100.53") +
                                        entry("en1", "192.0.2.7, 192.0.2.8", "198.51.100.53")) +
                             kConsoleTailAccepted);
  ASSERT_EQ(submissions().size(), 1u);
  auto record = nlohmann::json::parse(submissions()[0]);
  EXPECT_EQ(record["interfaces_info"],
            "en0|198.51.100.5|198.51.100.53;en1|192.0.2.7,192.0.2.8|198.51.100.53");
  // Listed once, although two adapters show it.
  EXPECT_EQ(record["configured_dns"], "198.51.100.53");
}

TEST_F(WineCheckRunTest, WithoutADefaultRouteTheSystemResolverProbes) {
  // The link is set up by hand without a default route, so the outbound interface and local IP
  // come out empty.
  ns_->addVeth("en0");
  ns_->ip("addr add 198.51.100.5/24 dev en0");
  ns_->ip("link set en0 up");
  writeSystemFiles("nameserver 198.51.100.53\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"218.0.0.189"});
  dns_[0]->setReply("probe.netcheck.example", kTypeAAAA, fakedns::DNSReply::records({}));

  // No line feed: the whole input is the name.
  ProcessResult windows = runWindows("人大附中");

  EXPECT_EQ(windows.exitCode, 0);
  EXPECT_EQ(windows.out, kConsoleHead +
                             report("人大附中", "", "218.0.0.189 (电信)",
                                    entry("en0", "198.51.100.5", "198.51.100.53")) +
                             kConsoleTailAccepted);
  ASSERT_EQ(submissions().size(), 1u);
  auto record = nlohmann::json::parse(submissions()[0]);
  EXPECT_EQ(record["local_ip"], "");
  EXPECT_EQ(record["outbound_if"], "");
  EXPECT_EQ(record["c4_result"], "218.0.0.189 (电信)");
}

TEST_F(WineCheckRunTest, AnIPv6FirstNameserverIsAskedOnItsOwnAddress) {
  addOutboundLink();
  writeSystemFiles("nameserver 2001:db8::53\nnameserver 198.51.100.53\n");
  // dns_[0] listens on the IPv6 address and dns_[1] on the IPv4 one, matching the order of
  // resolv.conf.
  startPeers({kDNSAddress6, kDNSAddress});
  dns_[0]->answerAAAA("probe.netcheck.example", {"2001:db8::c613:ff"});
  dns_[0]->setReply("probe.netcheck.example", kTypeA, fakedns::DNSReply::records({}));

  ProcessResult windows = runWindows("北京大学\n");

  EXPECT_EQ(windows.exitCode, 0);
  EXPECT_NE(windows.out.find("结果:  2001:db8::c613:ff (移动)\n"), std::string::npos)
      << windows.out;
  EXPECT_FALSE(dns_[0]->queries().empty());
  // The second nameserver must see no query at all.
  EXPECT_TRUE(dns_[1]->queries().empty()) << "only the first nameserver is probed";
}

// Wine in a Chinese locale: the OEM code page is 936, and route.exe's GBK
// arrives in the record as UTF-8.
TEST_F(WineCheckRunTest, AChineseRouteListingReachesTheRecordAsUTF8) {
  // Named after the namespace, so runs in different namespaces use separate directories.
  std::filesystem::path locales =
      std::filesystem::temp_directory_path() / ("nc-locale-" + ns_->name());
  std::filesystem::create_directories(locales);
  // Compiles the zh_CN locale into that directory, with up to 2 minutes allowed.
  ProcessResult made = runProcess(
      {"/usr/bin/localedef", "-i", "zh_CN", "-f", "UTF-8", (locales / "zh_CN.UTF-8").string()},
      std::nullopt, std::chrono::minutes(2));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  addOutboundLink();
  writeSystemFiles("nameserver 198.51.100.53\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});

  // LANG and LOCPATH point the run at the compiled locale; with NETCHECK_ROUTE_STAND_IN=zh, the
  // record's routes are expected to equal the converted GBK listing.
  ProcessResult windows = runWindows(
      "北京一中\n",
      {kWinePath, "LANG=zh_CN.UTF-8", "LOCPATH=" + locales.string(), "NETCHECK_ROUTE_STAND_IN=zh"});
  // Removed right after the run, before any assertion can end the test early.
  std::filesystem::remove_all(locales);

  EXPECT_EQ(windows.exitCode, 0);
  EXPECT_TRUE(windows.out.starts_with(kConsoleHead)) << windows.out;
  ASSERT_EQ(submissions().size(), 1u);
  auto record = nlohmann::json::parse(submissions()[0]);
  std::string routes = record["routes"];
  // Converted with glibc rather than Wine, so both conversions must agree.
  EXPECT_EQ(routes, utf8FromGBK(kChineseRouteListingGBK));
  EXPECT_NE(routes.find("活动路由"), std::string::npos);
  EXPECT_EQ(record["school"], "北京一中");
}

TEST_F(WineCheckRunTest, RouteListingFailuresAndItsErrorStream) {
  addOutboundLink();
  writeSystemFiles("nameserver 198.51.100.53\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});

  // Two runs with the same variable set to "fail" and to "stderr"; their records arrive in that
  // order.
  ProcessResult failed = runWindows("一中\n", {kWinePath, "NETCHECK_ROUTE_STAND_IN=fail"});
  ProcessResult noisy = runWindows("一中\n", {kWinePath, "NETCHECK_ROUTE_STAND_IN=stderr"});

  EXPECT_EQ(failed.exitCode, 0);
  EXPECT_EQ(noisy.exitCode, 0);
  EXPECT_EQ(noisy.err, "") << "the listing's error stream is dropped";
  ASSERT_EQ(submissions().size(), 2u);
  // The fixed text recorded when no listing could be obtained.
  EXPECT_EQ(nlohmann::json::parse(submissions()[0])["routes"], "无法获取路由表");
  // Output on the error stream does not stop the listing from being used.
  EXPECT_EQ(nlohmann::json::parse(submissions()[1])["routes"], std::string(kEnglishRouteListing));
}

TEST_F(WineCheckRunTest, TheSubmissionFollowsARedirect) {
  addOutboundLink();
  writeSystemFiles("nameserver 198.51.100.53\n");
  startPeers();
  // A 308 keeps the method and body, which the checks below confirm.
  server_->setReply("/api/client_submit",
                    tlstest::Reply::redirect(308, "https://report.netcheck.example/api/v2/submit"));
  server_->setReply("/api/v2/submit", tlstest::Reply::text(200, "ok"));
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});

  ProcessResult windows = runWindows("一中\n");

  EXPECT_EQ(windows.exitCode, 0);
  EXPECT_TRUE(windows.out.ends_with(kConsoleTailAccepted)) << windows.out;
  auto moved = server_->requestsFor("/api/v2/submit");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  // The redirected POST carries the same body as the request recorded at the old path.
  EXPECT_EQ(moved[0].body, submissions().at(0));
}

// The trust store Wine shows the program is the system's: without the test
// CA in it, the report server's certificate is refused (Schannel, which Wine
// lets accept any, is not what the program uses).
TEST_F(WineCheckRunTest, AServerTheStoreDoesNotTrustIsRefused) {
  addOutboundLink();
  // Only resolv.conf and hosts are written here; the hosts entry gives the report server's name
  // its address.
  ns_->writeEtcFile("resolv.conf", "nameserver 198.51.100.53\n");
  ns_->writeEtcFile("hosts", std::string("127.0.0.1 localhost\n") + kReportAddress +
                                 " report.netcheck.example\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});

  ProcessResult windows = runWindows("一中\n");

  EXPECT_EQ(windows.exitCode, 0);
  EXPECT_TRUE(submissions().empty());
  EXPECT_NE(windows.out.find("上报失败: 连接服务器错误"), std::string::npos) << windows.out;
  EXPECT_NE(windows.out.find("certificate"), std::string::npos) << windows.out;
  // The NAT line is empty too: the /api/ip request failed as well.
  EXPECT_NE(windows.out.find("NAT出口 IP:       \n"), std::string::npos) << windows.out;
}

TEST_F(WineCheckRunTest, TheProxyComesFromTheEnvironment) {
  addOutboundLink();
  writeSystemFiles("nameserver 198.51.100.53\n");
  startPeers();
  dns_[0]->answerA("probe.netcheck.example", {"112.0.0.139"});
  // Gives the proxy an address of its own inside the namespace.
  ns_->ip("addr add 198.51.100.81/32 dev lo");
  tlstest::ConnectProxy proxy;
  ns_->runInside([&] { proxy.start("198.51.100.81", 3128); });

  ProcessResult windows = runWindows("一中\n", {kWinePath, "HTTPS_PROXY=" + proxy.url()});
  // Stopped right after the run, before its recorded lines are read.
  proxy.stop();

  EXPECT_EQ(windows.exitCode, 0);
  // The proxy tunnels to numeric addresses only, so it refuses the named
  // server: the requests reached it and went no further.
  std::vector<std::string> lines = proxy.requestLines();
  ASSERT_FALSE(lines.empty());
  // The program asks to tunnel to the host name rather than an address, which the proxy refuses.
  EXPECT_EQ(lines[0], "CONNECT report.netcheck.example:443 HTTP/1.1");
  // Nothing went past the proxy to the report server.
  EXPECT_TRUE(server_->requestsFor("/api/ip").empty());
  EXPECT_TRUE(submissions().empty());
}

}  // namespace
}  // namespace netcheck::testing
