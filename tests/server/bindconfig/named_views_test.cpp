/*
 * Checks, end to end, the named views that netcheck-server's bind-config command builds from a
 * carrier table. Each test writes a CSV table, runs the built server binary to produce view files,
 * starts a private named on them, and queries it with dig from chosen source addresses. The
 * fixture puts named's addresses and every source address on one namespace's loopback, so a
 * query's source address decides which view answers. The cases cover longest-prefix view choice
 * for IPv4 and IPv6, an EDNS Client Subnet option that must not move the view, and a table change
 * applied by rndc reload in the same named process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dns_servers.h"
#include "network_namespace.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;

// named's own addresses are also passed to bind-config as the ns1 glue, so the NS query below must
// return them.
constexpr const char* kNamed4 = "192.0.2.53";
constexpr const char* kNamed6 = "2001:db8::53";

const char* kTable =
    "198.51.100.0/24,电信\n"
    "198.51.100.128/25,联通\n"
    "198.51.100.192/26,电信\n"
    "203.0.113.0/24,移动\n"
    "192.0.2.0/25,教育网\n"
    "2001:db8:1::/48,电信\n"
    "2001:db8:1:8000::/49,联通\n"
    "2001:db8:2::/48,教育网\n";

// One namespace holding named and every source address on its loopback, the
// views made by the built netcheck-server from a table the test writes.
class NamedViews : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetworkNamespace::available(&why)) GTEST_SKIP() << "named runs skipped: " << why;
    // mkdtemp rewrites the XXXXXX in place, hence a writable array rather than a string literal.
    char path[] = "/tmp/nc-named-XXXXXX";
    work_ = mkdtemp(path);
    fs::create_directory(work_ + "/views");
    // The counter gives each test in this process a fresh namespace name.
    static int runs = 0;
    ns_ = std::make_unique<NetworkNamespace>("named" + std::to_string(++runs));
    ns_->ip(std::string("addr add ") + kNamed4 + "/32 dev lo");
    // nodad skips duplicate address detection, so the IPv6 address can be used at once instead of
    // staying tentative.
    ns_->ip(std::string("addr add ") + kNamed6 + "/128 dev lo nodad");
    for (const char* source : {"198.51.100.10", "198.51.100.130", "198.51.100.200", "203.0.113.5",
                               "203.0.113.200", "192.0.2.10", "192.0.2.200"}) {
      ns_->ip(std::string("addr add ") + source + "/32 dev lo");
    }
    // 2001:db8:1:8000::5 falls in the nested /49, and 2001:db8:ff::5 matches no prefix.
    for (const char* source :
         {"2001:db8:1::5", "2001:db8:1:8000::5", "2001:db8:2::5", "2001:db8:ff::5"}) {
      ns_->ip(std::string("addr add ") + source + "/128 dev lo nodad");
    }
  }

  void TearDown() override {
    // Order matters: named is stopped while its namespace still exists, and its files are removed
    // last.
    named_.reset();
    ns_.reset();
    std::error_code ignored;
    // work_ stays empty when SetUp skipped before creating it; the error_code overload keeps a
    // failed removal from throwing.
    if (!work_.empty()) fs::remove_all(work_, ignored);
  }

  void makeViews(const std::string& table, const std::string& serial) {
    std::ofstream(work_ + "/carriers.csv", std::ios::binary | std::ios::trunc) << table;
    // Two --nameserver entries give ns1 both an A and an AAAA glue record. The reload test passes
    // a higher serial along with the changed table.
    ProcessResult run = runProcess(
        {NETCHECK_SERVER_BINARY, "bind-config", "--carriers", work_ + "/carriers.csv", "--domain",
         kProbeDomain, "--nameserver", std::string("ns1.") + kProbeDomain + "=" + kNamed4,
         "--nameserver", std::string("ns1.") + kProbeDomain + "=" + kNamed6, "--out",
         work_ + "/views", "--serial", serial},
        std::nullopt, std::chrono::seconds(30));
    // A fatal assertion in a helper returns only from the helper; gtest still records the failure
    // and the test body continues.
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  void startNamed() {
    named_ = std::make_unique<NamedInstance>(*ns_, work_, kNamed4, kNamed6, work_ + "/views");
    ASSERT_TRUE(named_->started()) << named_->log();
  }

  std::string work_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::unique_ptr<NamedInstance> named_;
};

// One query from `source` to `server`, whose only A answer must be `answer`.
struct Asker {
  const char* source;
  const char* server;
  const char* answer;
};

TEST_F(NamedViews, EachSourceGetsTheAnswerOfItsLongestMatchingCarrier) {
  makeViews(kTable, "2026121601");
  startNamed();
  const Asker askers[] = {
      {"198.51.100.10", kNamed4, "218.0.0.189"},   // 电信
      {"198.51.100.130", kNamed4, "221.0.0.130"},  // in 电信's /24 and 联通's /25
      {"198.51.100.200", kNamed4, "218.0.0.189"},  // 电信's /26 inside 联通's /25
      {"203.0.113.5", kNamed4, "112.0.0.139"},     // 移动
      {"192.0.2.10", kNamed4, "166.111.0.61"},     // 教育网
      {"192.0.2.200", kNamed4, "192.0.2.1"},       // no prefix
      {"2001:db8:1::5", kNamed6, "218.0.0.189"},  {"2001:db8:1:8000::5", kNamed6, "221.0.0.130"},
      {"2001:db8:2::5", kNamed6, "166.111.0.61"}, {"2001:db8:ff::5", kNamed6, "192.0.2.1"},
  };
  for (const Asker& asker : askers) {
    // digA ends each record with a newline, so this demands exactly one record.
    EXPECT_EQ(digA(*ns_, asker.source, asker.server), std::string(asker.answer) + "\n")
        << "from " << asker.source;
  }
  // The zone is whole: its servers with their glue, from any view.
  ProcessResult ns = ns_->exec({"/usr/bin/dig", "+norec", "+tries=1", "+time=2", "-b",
                                "203.0.113.5", std::string("@") + kNamed4, kProbeDomain, "NS"},
                               std::nullopt, std::chrono::seconds(15));
  EXPECT_NE(ns.out.find("status: NOERROR"), std::string::npos) << ns.out;
  EXPECT_NE(ns.out.find("flags: qr aa"), std::string::npos) << ns.out;
  EXPECT_NE(ns.out.find("ns1.probe.netcheck.example. 300\tIN\tA\t192.0.2.53"), std::string::npos)
      << ns.out;
  EXPECT_NE(ns.out.find("ns1.probe.netcheck.example. 300\tIN\tAAAA\t2001:db8::53"),
            std::string::npos)
      << ns.out;
}

// named 9.18 picks the view by the resolver's own address: a Client Subnet
// option naming another carrier's network changes nothing, and the option
// comes back with scope 0 (the answer holds for every client).
TEST_F(NamedViews, ClientSubnetOptionDoesNotChooseTheView) {
  makeViews(kTable, "2026121601");
  startNamed();
  ProcessResult ecs =
      ns_->exec({"/usr/bin/dig", "+tries=1", "+time=2", "+subnet=198.51.100.130/32", "-b",
                 "203.0.113.5", std::string("@") + kNamed4, kProbeDomain, "A"},
                std::nullopt, std::chrono::seconds(15));
  ASSERT_EQ(ecs.exitCode, 0) << ecs.out << ecs.err;
  EXPECT_NE(ecs.out.find("IN\tA\t112.0.0.139"), std::string::npos) << ecs.out;
  EXPECT_NE(ecs.out.find("CLIENT-SUBNET: 198.51.100.130/32/0\n"), std::string::npos) << ecs.out;
}

TEST_F(NamedViews, TableChangeAndReloadChangeTheAnswersWithoutARestart) {
  makeViews(kTable, "2026121601");
  startNamed();
  ASSERT_EQ(digA(*ns_, "203.0.113.5", kNamed4), "112.0.0.139\n");
  ASSERT_EQ(digA(*ns_, "2001:db8:2::5", kNamed6), "166.111.0.61\n");
  // The pid is kept to show later that the reload did not restart named.
  const pid_t before = named_->pid();

  // 203.0.113.0/24 moves to 联通 with a 电信 half; 2001:db8:2::/48 moves to 移动.
  const std::string changed =
      "198.51.100.0/24,电信\n"
      "198.51.100.128/25,联通\n"
      "198.51.100.192/26,电信\n"
      "203.0.113.0/24,联通\n"
      "203.0.113.128/25,电信\n"
      "192.0.2.0/25,教育网\n"
      "2001:db8:1::/48,电信\n"
      "2001:db8:1:8000::/49,联通\n"
      "2001:db8:2::/47,移动\n";
  // A higher serial goes with the changed views; so far only the files on disk change.
  makeViews(changed, "2026121602");
  // Until the reload named keeps the views it read at start.
  EXPECT_EQ(digA(*ns_, "203.0.113.5", kNamed4), "112.0.0.139\n");
  // reload returns an empty text only when rndc fails.
  EXPECT_NE(named_->reload(), "");

  std::string answer;
  // The new views may answer a little after rndc returns, so the query is repeated up to 50 times,
  // 100 ms apart, stopping at the first expected answer.
  for (int i = 0; i < 50 && answer != "221.0.0.130\n"; ++i) {  // at most 5 s
    answer = digA(*ns_, "203.0.113.5", kNamed4);
    if (answer != "221.0.0.130\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer, "221.0.0.130\n");
  EXPECT_EQ(digA(*ns_, "203.0.113.200", kNamed4), "218.0.0.189\n");
  // 2001:db8:2::5 now falls in the /47 moved to 移动.
  EXPECT_EQ(digA(*ns_, "2001:db8:2::5", kNamed6), "112.0.0.139\n");
  // A row the change left alone must keep its answer after the reload.
  EXPECT_EQ(digA(*ns_, "198.51.100.130", kNamed4), "221.0.0.130\n");
  EXPECT_TRUE(named_->running());
  // Still running with the same pid: the new answers came through reload, not a restart.
  EXPECT_EQ(named_->pid(), before);
  EXPECT_NE(named_->log().find("reloading configuration succeeded"), std::string::npos)
      << named_->log();
}

}  // namespace
}  // namespace netcheck::testing
