/*
 * Feeds unusual school names and an oversized route listing into full runs, then checks the
 * console report and the JSON record the report server received. HostileInputTest sets up one
 * outbound link, the peers and a nameserver answering the probe. SchoolNameTest types each
 * SchoolCase's input into the program. The other tests replace netstat with a script, or run the
 * program under valgrind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_fixture.h"

namespace netcheck::testing {
namespace {

// A run with one qualifying link, the nameserver answering and the report
// server accepting; what varies is what the user types or what netstat prints.
class HostileInputTest : public CheckRunTest {
 protected:
  // If the base setup skips the test, it returns before any link or peer is made.
  void SetUp() override {
    CheckRunTest::SetUp();
    if (IsSkipped()) return;
    addOutboundLink();
    writeSystemFiles("nameserver 198.51.100.53\n");
    startPeers();
    // Gives the probe an answer, so the runs can get as far as submission.
    dns_[0]->answerA("probe.netcheck.example", {"166.111.0.61"});
  }

  // The school line of the console report.
  static std::string schoolLine(const std::string& out) {
    // Returns the text between this label and the next line's heading, or empty when the label is
    // missing.
    std::string label = "学校名称:      ";
    std::size_t start = out.find(label);
    if (start == std::string::npos) return {};
    start += label.size();
    // If the next heading is missing, find yields npos, the subtraction wraps to a huge count, and
    // substr takes the rest of the output.
    return out.substr(start, out.find("\n本地配置 IP:", start) - start);
  }

  // Throws if the received body is not valid JSON, so every caller also checks validity.
  nlohmann::json record() { return nlohmann::json::parse(receivedRecord()); }
};

// typed is the whole of stdin; printed and submitted can differ from it where the program trims or
// replaces input.
struct SchoolCase {
  const char* label;
  std::string typed;
  std::string printed;    // bytes on the console
  std::string submitted;  // the record's school after decoding
  friend void PrintTo(const SchoolCase& c, std::ostream* os) { *os << c.label; }
};

// Same setup as HostileInputTest, run once per SchoolCase.
class SchoolNameTest : public HostileInputTest, public ::testing::WithParamInterface<SchoolCase> {};

TEST_P(SchoolNameTest, IsPrintedAsTypedAndSubmittedAsValidJSON) {
  const SchoolCase& c = GetParam();
  ProcessResult run = runNetcheck(c.typed);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(schoolLine(run.out), c.printed);
  EXPECT_NE(run.out.find("上报成功！感谢您的配合。\n"), std::string::npos);
  // Comparing after JSON parsing means escaping on the wire may vary, as long as it decodes to the
  // expected bytes.
  EXPECT_EQ(record()["school"], c.submitted);
  EXPECT_LT(run.maxResidentKB, 100 * 1024) << "peak memory stays bounded";
}

// 1 << 20 gives 1048576 bytes of 'x'.
const std::string kMegabyteName(1 << 20, 'x');

// A name made only of white space falls back to the default on both the console and the record;
// without a final line feed the whole input is the name; only the first line counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchoolNameTest,
    ::testing::Values(SchoolCase{"one megabyte", kMegabyteName + "\n", kMegabyteName,
                                 kMegabyteName},
                      SchoolCase{"invalid UTF-8", "\xFF\xFE\xC0\xAF\n", "\xFF\xFE\xC0\xAF",
                                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      SchoolCase{"NUL bytes inside", std::string("a\0b\0", 4) + "\n",
                                 std::string("a\0b\0", 4), std::string("a\0b\0", 4)},
                      SchoolCase{"only white space", " \t\xE3\x80\x80\r\n", "未知学校", "未知学校"},
                      SchoolCase{"no line feed before the end", "复旦大学", "复旦大学", "复旦大学"},
                      SchoolCase{"second line ignored", "交大\n附中\n", "交大", "交大"},
                      SchoolCase{"zero-width space kept", "南开\xE2\x80\x8B\n", "南开\xE2\x80\x8B",
                                 "南开\xE2\x80\x8B"}));

TEST_F(HostileInputTest, FiveMegabytesOfRoutesTravelWhole) {
  // The directory is named after the namespace and is put first on PATH for the run below.
  std::filesystem::path bin = "/etc/netns/" + ns_->name() + "/fakebin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "netstat");
    // yes repeats the route line without end; head -c 5242880 stops it at exactly 5 MiB (5 * 1024
    // * 1024 bytes), possibly mid-line.
    script
        << "#!/bin/sh\n"
           "yes '198.51.100.0    0.0.0.0    255.255.255.0   U   0 0   0 en0' | head -c 5242880\n";
  }
  // owner_all makes the script executable, so the shell can run it as netstat.
  std::filesystem::permissions(bin / "netstat", std::filesystem::perms::owner_all);

  ProcessResult run = runNetcheck("长安中学\n", {"PATH=" + bin.string() + ":/usr/bin:/bin"});

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  std::string routes = record()["routes"];
  // All 5 MiB must reach the record at full length, while peak memory stays under 100 * 1024 KB.
  EXPECT_EQ(routes.size(), 5242880u);
  EXPECT_TRUE(routes.starts_with("198.51.100.0    0.0.0.0"));
  EXPECT_LT(run.maxResidentKB, 100 * 1024);
}

#ifndef NETCHECK_SANITIZED
// Memcheck cannot run beside the sanitizers, so this runs in the plain build.
TEST_F(HostileInputTest, RunsCleanUnderMemcheck) {
  if (!std::filesystem::exists("/usr/bin/valgrind")) GTEST_SKIP() << "valgrind is not installed";
  // --error-exitcode=99 turns any reported error, definite leaks included, into exit code 99, so
  // exit code 0 means valgrind found none; the run may take up to 240 s.
  ProcessResult run =
      ns_->exec({"/usr/bin/valgrind", "--error-exitcode=99", "--leak-check=full",
                 "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite", NETCHECK_BINARY},
                "一中\n", std::chrono::seconds(240));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << run.err;
  // The normal probe line and the acceptance message show the run went all the way through.
  EXPECT_NE(run.out.find("DNS拨测多线域名probe.netcheck.example结果:  166.111.0.61 (教育网)\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("上报成功！感谢您的配合。\n"), std::string::npos);
}
#endif

}  // namespace
}  // namespace netcheck::testing
