// The probe runs in a process of its own whose /etc/hosts, /etc/resolv.conf
// and environment all point elsewhere (a private mount namespace holds the
// files); it must ask the given server for the exact name and nothing else.
#include <ares.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fake_dns/fake_dns_server.h"
#include "process.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;
using fakedns::FakeDNSServer;
using fakedns::kTypeA;
using fakedns::kTypeAAAA;
using fakedns::ReceivedQuery;

struct IsolationCase {
  const char* name;
  const char* domain;
  const char* answer;  // the A answer of the real server
  const char* result;
  friend void PrintTo(const IsolationCase& c, std::ostream* os) { *os << c.name; }
};

class ProbeIsolationTest : public ::testing::TestWithParam<IsolationCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    server_ = FakeDNSServer::startOnFreeAddress(fakedns::loopbackAliases(), 53, 30s);
    decoy_ = FakeDNSServer::startOnFreeAddress(fakedns::loopbackAliases(), 53, 30s);
    char pattern[] = "/tmp/dnsprobe-isolation-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::unique_ptr<FakeDNSServer> server_;
  std::unique_ptr<FakeDNSServer> decoy_;
  std::string dir_;
};

TEST_P(ProbeIsolationTest, IgnoresHostsResolvConfAndEnvironment) {
  const IsolationCase& c = GetParam();
  server_->answerA(c.domain, {c.answer});
  server_->neverAnswer(c.domain, kTypeAAAA);

  std::string hosts = writeFile("hosts", "203.0.113.99 probe.netcheck.test probe\n");
  std::string resolvConf = writeFile(
      "resolv.conf", "nameserver " + decoy_->address() +
                         "\nsearch decoy.test\noptions ndots:5 timeout:9 attempts:4 use-vc\n");
  std::string aliases = writeFile("aliases", "probe other.decoy.test\n");
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "LOCALDOMAIN=decoy.test",
      "RES_OPTIONS=ndots:5 timeout:9 attempts:4 rotate use-vc",
      "HOSTALIASES=" + aliases,
  };
  auto run = netcheck::testing::runProcess(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && "
       "exec \"$3\" \"$4\" \"$5\"",
       "sh", hosts, resolvConf, NETCHECK_PROBE_CLI, c.domain, server_->address()},
      std::nullopt, 20s, environment);

  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, std::string(c.result) + "\n");
  // timeout:9 attempts:4 would make this 9 s or more.
  EXPECT_LT(run.elapsed, 5s);
  EXPECT_TRUE(decoy_->queries().empty());
  auto queries = server_->queries();
  ASSERT_FALSE(queries.empty());
  for (const ReceivedQuery& q : queries) {
    EXPECT_EQ(q.qname, c.domain);
    EXPECT_TRUE(q.qtype == kTypeA || q.qtype == kTypeAAAA);
  }
  // use-vc in both places would turn on TCP.
  EXPECT_EQ(server_->tcpConnections(), 0u);
  for (const ReceivedQuery& q : queries) EXPECT_EQ(q.transport, fakedns::Transport::kUDP);
}

// The route a Mac takes: c-ares reads the system's configuration (here a
// resolv.conf given the way the system would, on a Mac configd's database)
// and then RES_OPTIONS, whose use-vc turns on TCP. The probe opens its
// channel again without the resolver variables: UDP only, and the same
// answer from the same queries as on the usual route.
TEST_F(ProbeIsolationTest, UseVCFromTheEnvironmentAsOnMacOSStillAsksOverUDP) {
  const char* domain = "probe.netcheck.test";
  server_->answerA(domain, {"221.0.0.130"});
  server_->answerAAAA(domain, {"2001:db8::5"});
  std::string resolvConf = writeFile("resolv.conf", "nameserver " + decoy_->address() + "\n");
  auto probe = [&](std::vector<std::string> arguments, std::vector<std::string> environment) {
    const std::string bindResolvConf =
        "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"";
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "--mount", "--propagation", "private",         "/bin/sh", "-c",
        bindResolvConf,     "sh",      resolvConf,      NETCHECK_PROBE_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    environment.push_back("PATH=/usr/bin:/bin");
    return netcheck::testing::runProcess(argv, std::nullopt, 20s, environment);
  };

  auto usual = probe({domain, server_->address()}, {});
  ASSERT_EQ(usual.exitCode, 0) << usual.err;
  std::size_t usualQueries = server_->queries().size();
  EXPECT_EQ(usualQueries, 2u);
  auto asOnMacOS = probe({"--as-on-macos", domain, server_->address()},
                         {"RES_OPTIONS=use-vc", "LOCALDOMAIN=decoy.test"});
  ASSERT_FALSE(asOnMacOS.timedOut);
  ASSERT_EQ(asOnMacOS.exitCode, 0) << asOnMacOS.err;

  EXPECT_EQ(usual.out, "221.0.0.130 (联通)\n");
  EXPECT_EQ(asOnMacOS.out, usual.out);
  // c-ares 1.18 reads no use-vc anywhere (its option parser knows ndots,
  // retrans, retry and rotate), so there the first channel is already UDP;
  // the 1.34 linked into the Mac build takes it from RES_OPTIONS.
  if (ARES_VERSION >= 0x012200) {
    EXPECT_EQ(asOnMacOS.err, "reopened 1\n");
  } else {
    EXPECT_EQ(asOnMacOS.err, "reopened 0\n");
    std::cout << "c-ares " << ares_version(nullptr)
              << " takes no use-vc from RES_OPTIONS: the channel is not opened again\n";
  }

  // Both runs asked the same queries, byte for byte past the ID, over UDP.
  std::vector<ReceivedQuery> queries = server_->queries();
  ASSERT_EQ(queries.size(), 2 * usualQueries);
  for (std::size_t i = 0; i < usualQueries; ++i) {
    const ReceivedQuery& before = queries[i];
    const ReceivedQuery& after = queries[usualQueries + i];
    EXPECT_EQ(after.transport, fakedns::Transport::kUDP);
    EXPECT_EQ(after.qname, before.qname);
    EXPECT_EQ(after.qtype, before.qtype);
    ASSERT_GE(before.message.size(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(after.message.begin() + 2, after.message.end()),
              std::vector<std::uint8_t>(before.message.begin() + 2, before.message.end()));
  }
  EXPECT_EQ(server_->tcpConnections(), 0u);
  EXPECT_TRUE(decoy_->queries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, ProbeIsolationTest,
    ::testing::Values(IsolationCase{"NameInHostsFile", "probe.netcheck.test", "112.0.0.139",
                                    "112.0.0.139 (移动)"},
                      // A single label would get the search suffix or the alias.
                      IsolationCase{"SingleLabel", "probe", "218.0.0.189", "218.0.0.189 (电信)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
