/*
 * Sets up CheckRunTest. Certificates are made once per suite, only when namespaces are available.
 * Each test gets a fresh namespace whose loopback holds the peers' addresses. Helpers write the
 * /etc files, start the report server and nameservers inside the namespace, run the binary and
 * read back what it posted. The calls go in this order: SetUp, then the tests' link set-up,
 * writeSystemFiles, startPeers, runNetcheck, then receivedRecord. receivedRecord and dns_ need
 * startPeers to have run first.
 */
#include "e2e_fixture.h"

#include <fstream>
#include <sstream>

#include "build_config.h"

namespace netcheck::testing {

const std::string kConsoleHead =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n"
    "请输入您的学校名称 (按回车确认): ";

const std::string kConsoleTailAccepted =
    "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
    "正在上报至服务器...\n"
    "上报成功！感谢您的配合。\n";

std::unique_ptr<tlstest::TestCertificates> CheckRunTest::certificates_;

void CheckRunTest::SetUpTestSuite() {
  std::string why;
  // When namespaces are unavailable, no certificates are made; SetUp then skips each test before
  // its ASSERT_TRUE can fail on the null pointer.
  if (!NetworkNamespace::available(&why)) return;
  certificates_ = std::make_unique<tlstest::TestCertificates>();
}

void CheckRunTest::TearDownTestSuite() { certificates_.reset(); }

void CheckRunTest::SetUp() {
  std::string why;
  if (!NetworkNamespace::available(&why)) {
    GTEST_SKIP() << "end-to-end runs skipped: " << why;
  }
  ASSERT_TRUE(certificates_);
  // The static counter gives each test's namespace a distinct name within one process.
  static int runs = 0;
  ns_ = std::make_unique<NetworkNamespace>("e2e" + std::to_string(++runs));
  ns_->ip(std::string("addr add ") + kDNSAddress + "/32 dev lo");
  ns_->ip(std::string("addr add ") + kReportAddress + "/32 dev lo");
  // nodad makes the IPv6 address usable at once, without waiting for duplicate address detection.
  ns_->ip(std::string("addr add ") + kDNSAddress6 + "/128 dev lo nodad");
}

void CheckRunTest::TearDown() {
  // The servers are stopped and released before the namespace they were started in is destroyed.
  if (server_) server_->stop();
  server_.reset();
  dns_.clear();
  ns_.reset();
}

void CheckRunTest::addOutboundLink() {
  ns_->addVeth("en0");
  ns_->ip("addr add 198.51.100.5/24 dev en0");
  ns_->ip("link set en0 up");
  ns_->ip("route add default via 198.51.100.1 dev en0");
}

void CheckRunTest::writeSystemFiles(const std::string& resolvConf) {
  ns_->writeEtcFile("resolv.conf", resolvConf);
  ns_->writeEtcFile("hosts", std::string("127.0.0.1 localhost\n") + kReportAddress +
                                 " report.netcheck.example\n");
  std::ifstream ca(certificates_->caFile(), std::ios::binary);
  std::stringstream pem;
  pem << ca.rdbuf();
  // The system's trust store both ways: the bundle file and the hashed
  // directory that OpenSSL looks issuers up in.
  ns_->writeEtcFile("ssl/certs/ca-certificates.crt", pem.str());
  // openssl prints the certificate's subject hash. The file named after its first line plus ".0"
  // is the name under which OpenSSL looks up an issuer in the hashed directory.
  ProcessResult hash =
      runProcess({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", certificates_->caFile()},
                 std::nullopt, std::chrono::seconds(30));
  ASSERT_EQ(hash.exitCode, 0) << hash.err;
  ns_->writeEtcFile("ssl/certs/" + hash.out.substr(0, hash.out.find('\n')) + ".0", pem.str());
}

void CheckRunTest::startPeers(const std::vector<std::string>& dnsAddresses) {
  server_ = std::make_unique<tlstest::TlsTestServer>(certificates_->server());
  // The /api/ip reply carries kPublicIP, which becomes the NAT exit field in the report and the
  // record.
  server_->setReply("/api/ip",
                    tlstest::Reply::json(200, std::string(R"({"ip":")") + kPublicIP + R"("})"));
  server_->setReply("/api/client_submit", tlstest::Reply::text(200, "ok"));
  // Starting the peers inside the namespace binds their sockets to its addresses: 443 for the
  // report server and 53 for each nameserver.
  ns_->runInside([&] {
    server_->start(kReportAddress, 443);
    for (const std::string& address : dnsAddresses) {
      dns_.push_back(std::make_unique<fakedns::FakeDNSServer>(address, 53));
      dns_.back()->start();
    }
  });
}

ProcessResult CheckRunTest::runNetcheck(const std::optional<std::string>& input,
                                        const std::vector<std::string>& environment) {
  // The run is stopped after 60 s; callers check timedOut or the exit code.
  return ns_->exec(netcheckCommand(), input, std::chrono::seconds(60), environment);
}

std::vector<std::string> CheckRunTest::netcheckCommand() const { return {NETCHECK_BINARY}; }

std::string CheckRunTest::routesInside() {
  // netstat runs inside the namespace so that its output matches what netcheck captures there.
  ProcessResult r =
      ns_->exec({"/usr/bin/netstat", "-rn", "-f", "inet"}, std::nullopt, std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

std::string CheckRunTest::receivedRecord() {
  auto submissions = server_->requestsFor("/api/client_submit");
  // Expects exactly one submission. With none, it returns an empty string, so callers' comparisons
  // fail instead of indexing an empty list.
  EXPECT_EQ(submissions.size(), 1u);
  if (submissions.empty()) return {};
  EXPECT_EQ(submissions[0].method, "POST");
  EXPECT_EQ(submissions[0].header("Content-Type"), "application/json");
  return submissions[0].body;
}

}  // namespace netcheck::testing
