/*
 * Runs the whole chain in namespaces joined by a HubNetwork. The pieces are a named serving views
 * that netcheck-server generates from the carrier table, four unbound resolvers pointed at it (one
 * answering locally with a fixed address), and netcheck-server taking reports over TLS. Each
 * school runs the netcheck binary in its own namespace with its own resolv.conf, hosts file and CA
 * store. The test then reads the stored record back through the admin API with curl. SetUp starts
 * the pieces in dependency order, and TearDown stops them in reverse.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "dns_servers.h"
#include "hub_network.h"
#include "server_process.h"
#include "tls_server/test_certificates.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNamed = "192.0.2.53";
constexpr const char* kReportServer = "192.0.2.80";
constexpr const char* kTelecomResolver = "198.51.100.53";
constexpr const char* kUnicomResolver = "198.51.100.117";
constexpr const char* kFakeIPResolver = "198.51.100.153";
constexpr const char* kOutsideResolver = "203.0.113.53";
// Used as a school's resolver, so its DNS probe fails and the report carries probe_failed.
constexpr const char* kSilentAddress = "192.0.2.99";  // nothing listens there

// The resolvers' and the schools' addresses lie in these prefixes; the named,
// the report server and 203.0.113.0/24 in none.
constexpr const char* kCarrierTable =
    "198.51.100.0/26,电信\n"
    "198.51.100.64/26,联通\n"
    "198.51.100.128/26,移动\n"
    "198.51.100.192/26,教育网\n";

const std::chrono::seconds kCommandLimit(30);

// Gives an empty string when the file cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One school's machine: where it is, which resolver it uses, what it should
// see and what the server should conclude.
struct School {
  const char* name;
  const char* address;  // its public address: no NAT in between
  const char* resolver;
  const char* probeLine;  // the console's probe result
  const char* verdict;
};

// The carriers' resolvers (unbound), the named with the generated views, and
// netcheck-server, each in its namespace behind one hub; then the unchanged
// netcheck binary in a namespace per school.
class WholeChain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Namespaces need privileges; without them the test is skipped, not failed.
    if (!NetworkNamespace::available(&why)) GTEST_SKIP() << "whole-chain runs skipped: " << why;
    started_ = std::chrono::steady_clock::now();
    char path[] = "/tmp/nc-chain-XXXXXX";
    // mkdtemp fills in the template in place and returns it, so work_ is the new directory's path.
    work_ = mkdtemp(path);
    certificates_ = std::make_unique<tlstest::TestCertificates>();
    writeFile(work_ + "/carriers.csv", kCarrierTable);
    net_ = std::make_unique<HubNetwork>("ch");
    // The named must come first: each resolver is given its address, and the report server needs
    // the carrier table written above.
    startNamed();
    startResolvers();
    startReportServer();
  }

  void TearDown() override {
    // Servers first, while their namespaces still exist.
    server_.reset();
    resolvers_.clear();
    named_.reset();
    net_.reset();
    certificates_.reset();
    std::error_code ignored;
    // The error_code form keeps teardown from throwing if removal fails.
    if (!work_.empty()) fs::remove_all(work_, ignored);
    // work_ is still empty when SetUp skipped, so nothing is timed then.
    if (!work_.empty()) {
      auto took = std::chrono::steady_clock::now() - started_;
      std::cout << "whole chain took "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
  }

  void startNamed() {
    NetworkNamespace& ns = net_->addSpoke("n", {kNamed});
    fs::create_directories(work_ + "/named/views");
    // bind-config writes one view per carrier from the table, with the probe domain's nameserver
    // at kNamed, into the directory the named then loads.
    ProcessResult run = runProcess(
        {NETCHECK_SERVER_BINARY, "bind-config", "--carriers", work_ + "/carriers.csv", "--domain",
         kProbeDomain, "--nameserver", std::string("ns1.") + kProbeDomain + "=" + kNamed, "--out",
         work_ + "/named/views"},
        std::nullopt, kCommandLimit);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    named_ =
        std::make_unique<NamedInstance>(ns, work_ + "/named", kNamed, "", work_ + "/named/views");
    ASSERT_TRUE(named_->started()) << named_->log();
  }

  void startResolvers() {
    struct Resolver {
      const char* tag;
      const char* address;
      const char* localAnswer;
    };
    for (const Resolver& r :
         {Resolver{"t", kTelecomResolver, ""}, Resolver{"u", kUnicomResolver, ""},
          Resolver{"o", kOutsideResolver, ""}, Resolver{"f", kFakeIPResolver, "198.18.0.5"}}) {
      NetworkNamespace& ns = net_->addSpoke(r.tag, {r.address});
      std::string dir = work_ + "/unbound-" + r.tag;
      fs::create_directories(dir);
      resolvers_.push_back(
          std::make_unique<UnboundInstance>(ns.name(), dir, r.address, kNamed, r.localAnswer));
      ASSERT_TRUE(resolvers_.back()->started()) << resolvers_.back()->log();
    }
  }

  void startReportServer() {
    serverNs_ = &net_->addSpoke("s", {kReportServer});
    const std::string database = "sqlite:" + work_ + "/records.db";
    ProcessResult token =
        runProcess({NETCHECK_SERVER_BINARY, "add-token", "chain-test", "--database", database, "--create"},
                   std::nullopt, kCommandLimit);
    ASSERT_EQ(token.exitCode, 0) << token.err;
    std::string secret = token.out.substr(0, token.out.find_first_of("\r\n"));
    ASSERT_FALSE(secret.empty());
    // curl reads the header from this file through "-H @file", keeping the secret off the command
    // line.
    writeFile(work_ + "/authorization", "Authorization: Bearer " + secret + "\n");
    auto pair = certificates_->server();
    server_ = std::make_unique<ServerProcess>();
    std::string why;
    // The server runs inside the "s" namespace and listens on port 443 of kReportServer, where the
    // schools' hosts files point.
    ASSERT_TRUE(server_->start(
        {"--listen", std::string(kReportServer) + ":443", "--tls-cert", pair.certFile, "--tls-key",
         pair.keyFile, "--database", database, "--carriers", work_ + "/carriers.csv"},
        &why, serverNs_->name()))
        << why;
  }

  // curl inside the server's namespace, trusting the test CA.
  ProcessResult adminGet(const std::string& path, const std::vector<std::string>& query = {}) {
    // --resolve pins the host name to kReportServer so TLS checks the certificate against
    // report.netcheck.example, -G turns each --data-urlencode into a query parameter, and --fail
    // makes an HTTP error a nonzero exit.
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-sS",
                                  "--fail",
                                  "--max-time",
                                  "10",
                                  "--cacert",
                                  certificates_->caFile(),
                                  "--resolve",
                                  std::string("report.netcheck.example:443:") + kReportServer,
                                  "-H",
                                  "@" + work_ + "/authorization",
                                  "-G"};
    for (const std::string& item : query) {
      argv.push_back("--data-urlencode");
      argv.push_back(item);
    }
    argv.push_back("https://report.netcheck.example" + path);
    return serverNs_->exec(argv, std::nullopt, kCommandLimit);
  }

  // A school's namespace with its resolv.conf, the report server in its
  // hosts file and the test CA in its trust store, as the system has them.
  NetworkNamespace& addSchool(const School& school, int index) {
    // Spoke tags run c1, c2, and so on.
    NetworkNamespace& ns = net_->addSpoke("c" + std::to_string(index), {school.address});
    ns.writeEtcFile("resolv.conf", std::string("nameserver ") + school.resolver + "\n");
    ns.writeEtcFile("hosts", std::string("127.0.0.1 localhost\n") + kReportServer +
                                 " report.netcheck.example\n");
    std::string pem = readFile(certificates_->caFile());
    ns.writeEtcFile("ssl/certs/ca-certificates.crt", pem);
    ProcessResult hash =
        runProcess({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", certificates_->caFile()},
                   std::nullopt, kCommandLimit);
    EXPECT_EQ(hash.exitCode, 0) << hash.err;
    // openssl x509 -hash prints the subject hash; the CA is also stored as <hash>.0 because
    // OpenSSL looks up CAs in a certificate directory by that name.
    ns.writeEtcFile("ssl/certs/" + hash.out.substr(0, hash.out.find('\n')) + ".0", pem);
    return ns;
  }

  std::chrono::steady_clock::time_point started_;
  std::string work_;
  std::unique_ptr<tlstest::TestCertificates> certificates_;
  std::unique_ptr<HubNetwork> net_;
  std::unique_ptr<NamedInstance> named_;
  std::vector<std::unique_ptr<UnboundInstance>> resolvers_;
  NetworkNamespace* serverNs_ = nullptr;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(WholeChain, EachSchoolGetsItsCarriersAnswerAndTheServerItsVerdict) {
  const School schools[] = {
      {"城东中学", "198.51.100.10", kTelecomResolver, "218.0.0.189 (电信)", "match"},
      {"城西中学", "198.51.100.11", kUnicomResolver, "221.0.0.130 (联通)", "cross_carrier"},
      {"南山小学", "198.51.100.70", kOutsideResolver, "192.0.2.1 (未知)", "unknown"},
      {"北湖中学", "198.51.100.140", kFakeIPResolver, "198.18.0.5 (移动)", "fake_ip"},
      {"西岭小学", "198.51.100.12", kSilentAddress, "解析失败: ", "probe_failed"},
  };
  int index = 0;
  for (const School& school : schools) {
    SCOPED_TRACE(school.verdict);
    // Pre-increment, so the first school is index 1.
    NetworkNamespace& ns = addSchool(school, ++index);
    ProcessResult run =
        ns.exec({NETCHECK_BINARY}, std::string(school.name) + "\n", std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // With no NAT between school and server, the reported exit IP is the school's own address.
    EXPECT_NE(run.out.find(std::string("NAT出口 IP:       ") + school.address + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(
        run.out.find(std::string("DNS拨测多线域名") + kProbeDomain + "结果:  " + school.probeLine),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("上报成功！感谢您的配合。\n"), std::string::npos) << run.out;

    // Each school name is used once, so exactly one record must match.
    ProcessResult listed = adminGet("/admin/api/records", {std::string("school=") + school.name});
    ASSERT_EQ(listed.exitCode, 0) << listed.err << server_->errorOutput();
    json records = json::parse(listed.out, nullptr, false)["records"];
    ASSERT_TRUE(records.is_array() && records.size() == 1) << listed.out;
    EXPECT_EQ(records[0].value("verdict", ""), school.verdict) << listed.out;
    EXPECT_EQ(records[0].value("peer_ip", ""), school.address) << listed.out;
    EXPECT_EQ(records[0].value("public_ip", ""), school.address) << listed.out;
  }
  // The named must still be running after every school has resolved through it.
  EXPECT_TRUE(named_->running());
}

}  // namespace
}  // namespace netcheck::testing
