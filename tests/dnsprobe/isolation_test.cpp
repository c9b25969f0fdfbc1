// The probe runs in a process of its own whose /etc/hosts, /etc/resolv.conf
// and environment all point elsewhere (a private mount namespace holds the
// files); it must ask the given server for the exact name and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

INSTANTIATE_TEST_SUITE_P(
    Names, ProbeIsolationTest,
    ::testing::Values(IsolationCase{"NameInHostsFile", "probe.netcheck.test", "112.0.0.139",
                                    "112.0.0.139 (移动)"},
                      // A single label would get the search suffix or the alias.
                      IsolationCase{"SingleLabel", "probe", "218.0.0.189", "218.0.0.189 (电信)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
