// The unchanged check program in one network namespace submits to the real
// netcheck-server in another, over a veth link, trusting the test CA
// through its system trust store.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_dns/fake_dns_server.h"
#include "common/record/client_data.h"
#include "network_namespace.h"
#include "server_process.h"
#include "store/record_store.h"
#include "tls_server/test_certificates.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgentAddress = "198.51.100.5";
constexpr const char* kServerAddress = "198.51.100.80";
constexpr const char* kDNSAddress = "198.51.100.53";

// The whole file is read in binary, so the CA's PEM text is copied byte for byte.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text after `label` on its console line.
std::string consoleValue(const std::string& out, const std::string& label) {
  std::size_t at = out.find(label);
  if (at == std::string::npos) return {};
  at += label.size();
  // When no newline follows, find gives npos, and the length npos - at is clamped by substr to the
  // end of the text.
  return out.substr(at, out.find('\n', at) - at);
}

TEST(AgentSubmission, TheCheckProgramsRecordIsStoredWithItsVerdict) {
  std::string why;
  if (!NetworkNamespace::available(&why)) GTEST_SKIP() << "needs network namespaces: " << why;
  tlstest::TestCertificates certificates;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nc-agent-submit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string database = (dir / "records.db").string();
  std::ofstream(dir / "carriers.csv") << "198.51.100.0/24,电信\n218.0.0.0/16,电信\n";

  // The agent's namespace, and the server's at the far end of its link.
  NetworkNamespace ns("agent-submit");
  ns.addVeth("en0");
  ns.ip(std::string("addr add ") + kAgentAddress + "/24 dev en0");
  ns.ip("link set en0 up");
  ns.ip("route add default via 198.51.100.1 dev en0");
  // The DNS address lives on the namespace's loopback, so queries to it stay inside the agent's
  // namespace.
  ns.ip(std::string("addr add ") + kDNSAddress + "/32 dev lo");
  ns.peerIp(std::string("addr add ") + kServerAddress + "/24 dev p0");
  ns.peerIp("link set lo up");

  // The agent resolves the report host through /etc/hosts to the server's address, and sends other
  // names to the fake DNS server.
  ns.writeEtcFile("resolv.conf", std::string("nameserver ") + kDNSAddress + "\n");
  ns.writeEtcFile("hosts", std::string("127.0.0.1 localhost\n") + kServerAddress +
                               " report.netcheck.example\n");
  std::string ca = readFile(certificates.caFile());
  ns.writeEtcFile("ssl/certs/ca-certificates.crt", ca);
  ProcessResult hash =
      runProcess({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", certificates.caFile()},
                 std::nullopt, 30s);
  ASSERT_EQ(hash.exitCode, 0) << hash.err;
  // OpenSSL looks up CAs in a certificate directory by subject-hash file names ending in ".0", so
  // the CA is written both there and to the bundle file.
  ns.writeEtcFile("ssl/certs/" + hash.out.substr(0, hash.out.find('\n')) + ".0", ca);

  std::unique_ptr<fakedns::FakeDNSServer> dns;
  // Creating and starting the DNS server inside the namespace puts its socket on kDNSAddress
  // there.
  ns.runInside([&] {
    dns = std::make_unique<fakedns::FakeDNSServer>(kDNSAddress, 53);
    dns->start();
  });
  dns->answerA("probe.netcheck.example", {"218.0.0.189"});

  ServerProcess server;
  ASSERT_TRUE(server.start(
      {"--listen", std::string(kServerAddress) + ":443", "--tls-cert",
       certificates.server().certFile, "--tls-key", certificates.server().keyFile, "--database",
       "sqlite:" + database, "--carriers", (dir / "carriers.csv").string()},
      &why, ns.peerName()))
      << why;

  // The standard input answers the program's prompt with the school name, which becomes the stored
  // record's first field.
  ProcessResult run = ns.exec({NETCHECK_BINARY}, "第二中学\n", 60s);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("上报成功！感谢您的配合。\n"), std::string::npos) << run.out;
  // consoleValue keeps the padding after the label, so the expected value starts with seven
  // spaces.
  EXPECT_EQ(consoleValue(run.out, "NAT出口 IP:"), std::string("       ") + kAgentAddress);
  std::string probe = consoleValue(run.out, "结果:  ");
  EXPECT_EQ(probe, "218.0.0.189 (电信)");

  // The routing table is captured in the same namespace, because the record is expected to carry
  // this exact output.
  ProcessResult routes = ns.exec({"/usr/bin/netstat", "-rn", "-f", "inet"}, std::nullopt, 30s);
  EXPECT_EQ(server.terminate(), 0);

  auto store = server::openStore("sqlite:" + database, why);
  ASSERT_TRUE(store) << why;
  auto stored = store->records({});
  ASSERT_EQ(stored.size(), 1u);
  // Without NAT in the namespace, the local and public addresses are both the agent's address.
  ClientData expected{"第二中学",
                      kAgentAddress,
                      kAgentAddress,
                      kDNSAddress,
                      std::string("en0|") + kAgentAddress + "|" + kDNSAddress,
                      routes.out,
                      std::string("en0 (") + kAgentAddress + ")",
                      probe};
  EXPECT_EQ(toJSON(stored[0].data), toJSON(expected));
  EXPECT_EQ(stored[0].peerIP, kAgentAddress);
  EXPECT_EQ(stored[0].derived.publicCarrier, "电信");
  EXPECT_EQ(stored[0].derived.dnsCarriers, std::vector<std::string>{"电信"});
  EXPECT_EQ(stored[0].derived.verdict, "match");
  EXPECT_FALSE(stored[0].derived.ipMismatch);

  // The server logged both exchanges from the agent's address.
  std::string log = server.errorOutput();
  EXPECT_NE(log.find(std::string("\"client\":\"") + kAgentAddress +
                     "\",\"method\":\"GET\","
                     "\"path\":\"/api/ip\",\"status\":200"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"path\":\"/api/client_submit\",\"status\":200"), std::string::npos);
  // The store is released before its directory is deleted.
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace netcheck::testing
