/*
 * Runs the bind-config subcommand of the netcheck-server binary as a child process against a
 * carrier table written to a scratch directory, then checks the files it writes, its exit code and
 * its stderr. Before each test the fixture writes the table and creates an empty output directory,
 * and arguments() returns a full valid command line that fault cases edit. Good output is fed to
 * named-checkconf and named-checkzone, so those BIND tools must be present in /usr/bin. Every
 * refused command must exit 2 with one stderr line and leave the output directory empty.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "process.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;
// Passed as the time limit of every child process run here.
const std::chrono::seconds kLimit(30);

// A directory of the test's own, removed at the end.
class ScratchDir {
 public:
  // mkdtemp fills in the X's of the local buffer in place and creates a directory with that unique
  // name; the name is copied into path_ before the buffer goes away.
  ScratchDir() {
    char path[] = "/tmp/nc-bindconfig-XXXXXX";
    path_ = mkdtemp(path);
  }
  // The error_code overload of remove_all keeps a failed removal from throwing out of the
  // destructor.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Binary mode writes the bytes unchanged. An existing file is overwritten, which
  // TableErrorsNameTheFileAndLine relies on when it replaces the table.
  std::string write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Maps each file name in dir to its bytes. std::map keeps the names sorted, so comparing two maps
// compares both the set of files and their contents, and any leftover temporary file shows up as
// an extra key.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = readFile(entry.path());
  }
  return files;
}

// Prepends the binary path fixed at build time and the subcommand name, then runs the child with
// the shared time limit.
ProcessResult bindConfig(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {NETCHECK_SERVER_BINARY, "bind-config"});
  return runProcess(arguments, std::nullopt, kLimit);
}

const char* kTable =
    "# carriers of the test\n"
    "198.51.100.0/24,电信\n"
    "198.51.100.128/25,联通\n"
    "203.0.113.0/24,移动\n"
    "192.0.2.0/25,教育网\n"
    "2001:db8:1::/48,电信\n"
    "2001:db8:1:8000::/49,联通\n";

class BindConfigCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = work_.write("carriers.csv", kTable);
    fs::create_directory(out_);
  }
  // Options come in pairs, so fault tests can find an option and replace the word after it. The
  // name server is given twice under one host name, once per address family, and the serial comes
  // last so that dropping the final two words removes it.
  std::vector<std::string> arguments(const std::string& serial = "2026121601") {
    return {"--carriers",   table_,
            "--domain",     "probe.netcheck.example",
            "--nameserver", "ns1.probe.netcheck.example=192.0.2.53",
            "--nameserver", "ns1.probe.netcheck.example=2001:db8::53",
            "--out",        out_,
            "--serial",     serial};
  }

  ScratchDir work_;
  std::string table_;
  // Members are initialised in declaration order, so work_ already has its path when this line
  // runs.
  std::string out_ = work_.path() + "/out";
};

// The six names are compared in the sorted order that filesIn's map gives.
TEST_F(BindConfigCommand, OutputPassesNamedCheckconfAndCheckzone) {
  ProcessResult run = bindConfig(arguments());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto files = filesIn(out_);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"cernet.zone", "mobile.zone", "named.conf.netcheck",
                                             "other.zone", "telecom.zone", "unicom.zone"}));

  // The configuration as an operator would include it; -z loads every zone.
  std::string conf =
      work_.write("named.conf", "options { directory \"" + work_.path() + "\"; };\ninclude \"" +
                                    out_ + "/named.conf.netcheck\";\n");
  // -z makes named-checkconf also load every zone the included file names, so the zone paths
  // written into it must point at the real output files.
  ProcessResult checkconf =
      runProcess({"/usr/bin/named-checkconf", "-z", conf}, std::nullopt, kLimit);
  EXPECT_EQ(checkconf.exitCode, 0) << checkconf.out << checkconf.err;
  for (const auto& [name, content] : files) {
    if (name == "named.conf.netcheck") continue;
    // -k fail and -n fail make named-checkzone treat name-check and NS-target problems as errors
    // rather than warnings.
    ProcessResult zone = runProcess({"/usr/bin/named-checkzone", "-k", "fail", "-n", "fail",
                                     "probe.netcheck.example", out_ + "/" + name},
                                    std::nullopt, kLimit);
    EXPECT_EQ(zone.exitCode, 0) << name << ": " << zone.out << zone.err;
    // named-checkzone reports the serial it loaded, which must be the one given with --serial.
    EXPECT_NE(zone.out.find("serial 2026121601"), std::string::npos) << zone.out;
  }
}

// A second run on identical input must leave byte-identical files and no extra ones. Changing only
// the serial must change the zone content.
TEST_F(BindConfigCommand, SameTableAndOptionsGiveTheSameBytes) {
  ASSERT_EQ(bindConfig(arguments()).exitCode, 0);
  auto first = filesIn(out_);
  ASSERT_EQ(bindConfig(arguments()).exitCode, 0);
  EXPECT_EQ(filesIn(out_), first);  // no temporary file left either
  ASSERT_EQ(bindConfig(arguments("2026121602")).exitCode, 0);
  EXPECT_NE(filesIn(out_)["telecom.zone"], first["telecom.zone"]);
}

// Without --serial the tool uses the UTC date followed by 00; for example, 2026-12-16 gives
// 2026121600.
TEST_F(BindConfigCommand, SerialDefaultsToTodaysDate) {
  auto args = arguments();
  args.resize(args.size() - 2);
  std::time_t now = std::time(nullptr);
  ProcessResult run = bindConfig(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  char today[16];
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(today, sizeof today, "%Y%m%d00", &utc);
  // The serial is matched as a whole word, between a space and the 3600 that follows it on the SOA
  // line.
  EXPECT_NE(readFile(out_ + "/other.zone").find(std::string(" ") + today + " 3600 "),
            std::string::npos)
      << readFile(out_ + "/other.zone");
}

struct CommandFault {
  std::string name;
  std::vector<std::string> change;  // option and value replacing or adding to the good ones
  std::string message;              // what stderr's one line ends with
};

// gtest calls PrintTo to show a parameter in failure messages; printing only the name keeps them
// short.
void PrintTo(const CommandFault& c, std::ostream* out) { *out << c.name; }

class BindConfigFaults : public BindConfigCommand,
                         public ::testing::WithParamInterface<CommandFault> {};

TEST_P(BindConfigFaults, ExitTwoWithOneLineAndWriteNothing) {
  const CommandFault& fault = GetParam();
  std::vector<std::string> args = arguments();
  // change is read in pairs. An option not on the command line is appended with its value, the
  // value <drop> removes the option and its value, and any other value replaces the word after the
  // option. Each pair acts on the first occurrence only, so two <drop> pairs for --nameserver
  // remove both copies.
  for (std::size_t i = 0; i + 1 < fault.change.size(); i += 2) {
    auto it = std::find(args.begin(), args.end(), fault.change[i]);
    if (it == args.end()) {
      args.push_back(fault.change[i]);
      args.push_back(fault.change[i + 1]);
    } else if (fault.change[i + 1] == "<drop>") {
      args.erase(it, it + 2);
    } else {
      *(it + 1) = fault.change[i + 1];
    }
  }
  for (std::string& arg : args) {
    // A TMP/ prefix in an argument or in the expected message is swapped for the scratch
    // directory, whose name is known only at run time.
    if (arg.rfind("TMP/", 0) == 0) arg = work_.path() + arg.substr(3);
  }
  ProcessResult run = bindConfig(args);
  EXPECT_EQ(run.exitCode, 2);
  std::string message = fault.message;
  if (message.rfind("TMP/", 0) == 0) message = work_.path() + message.substr(3);
  // stderr must hold exactly this one line, prefixed with the program and subcommand names.
  EXPECT_EQ(run.err, "netcheck-server: bind-config: " + message + "\n");
  EXPECT_EQ(run.out, "");
  // A refused command writes nothing into the output directory.
  EXPECT_TRUE(filesIn(out_).empty());
}

// 4294967296 is one above the largest serial allowed, 2^32−1. The v6 --other-answer case shows
// that the answer for other clients must be IPv4.
INSTANTIATE_TEST_SUITE_P(
    Faults, BindConfigFaults,
    ::testing::Values(
        CommandFault{"unknown_option", {"--zone", "x"}, "unknown option --zone"},
        CommandFault{"no_domain", {"--domain", "<drop>"}, "--domain is needed"},
        CommandFault{"no_nameserver_value",
                     {"--nameserver", "<drop>", "--nameserver", "<drop>"},
                     "--nameserver is needed"},
        CommandFault{"nameserver_without_address",
                     {"--nameserver", "ns1.example"},
                     "--nameserver needs HOST=ADDR: ns1.example"},
        CommandFault{"bad_ttl", {"--ttl", "-1"}, "--ttl needs seconds from 0 to 2147483647"},
        CommandFault{"bad_serial",
                     {"--serial", "4294967296"},
                     "--serial needs a number from 0 to 4294967295"},
        CommandFault{"out_missing", {"--out", "TMP/nowhere"}, "TMP/nowhere: not a directory"},
        CommandFault{"other_answer_v6",
                     {"--other-answer", "2001:db8::1"},
                     "--other-answer: not an IPv4 address: 2001:db8::1"}),
    [](const auto& info) { return info.param.name; });

// The table's own errors read as the table loader words them.
TEST_F(BindConfigCommand, TableErrorsNameTheFileAndLine) {
  // The second line holds a /33 IPv4 prefix, which the loader refuses, so the message must name
  // file:2.
  work_.write("carriers.csv", "198.51.100.0/24,电信\n198.51.100.0/33,联通\n");
  ProcessResult bad = bindConfig(arguments());
  EXPECT_EQ(bad.exitCode, 2);
  // rfind from position 0 returns 0 only when err starts with the given prefix.
  EXPECT_EQ(bad.err.rfind("netcheck-server: bind-config: " + table_ + ":2: ", 0), 0u) << bad.err;
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  // serve refuses the same table with the same words.
  ProcessResult serve =
      runProcess({NETCHECK_SERVER_BINARY, "serve", "--carriers", table_, "--plain-http", "--listen",
                  "127.0.0.1:0", "--database", "sqlite:" + work_.path() + "/records.db"},
                 std::nullopt, kLimit);
  EXPECT_EQ(serve.exitCode, 2);
  // From the table path on, serve must print the same words as bind-config; only the subcommand
  // name before it differs.
  EXPECT_EQ(serve.err, "netcheck-server: serve: " + bad.err.substr(bad.err.find(table_)));

  auto args = arguments();
  // args[1] is the value of --carriers, the first pair in arguments().
  args[1] = work_.path() + "/missing.csv";
  ProcessResult missing = bindConfig(args);
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err.rfind("netcheck-server: bind-config: " + args[1] + ": ", 0), 0u)
      << missing.err;
  EXPECT_TRUE(filesIn(out_).empty());
}

// A file that cannot be put in place: the configuration is not replaced and
// no temporary file stays behind.
TEST_F(BindConfigCommand, WriteFailureLeavesNoTemporaryFile) {
  // A directory where the configuration file should go makes putting that file in place fail. The
  // command must exit 2 naming that path, leave the directory as it was, and leave no name
  // containing .tmp- behind.
  fs::create_directory(out_ + "/named.conf.netcheck");
  ProcessResult run = bindConfig(arguments());
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err.rfind("netcheck-server: bind-config: " + out_ + "/named.conf.netcheck: ", 0),
            0u)
      << run.err;
  EXPECT_TRUE(fs::is_directory(out_ + "/named.conf.netcheck"));
  for (const auto& entry : fs::directory_iterator(out_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// --help and --version work on their own, without the options that are otherwise needed.
TEST(BindConfigHelp, HelpAndVersionExitZero) {
  ProcessResult help = bindConfig({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--nameserver HOST=ADDR"), std::string::npos) << help.out;
  ProcessResult version = bindConfig({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("netcheck-server ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace netcheck::testing
