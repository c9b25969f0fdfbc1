// Runs the route capture against fake netstat scripts in temporary
// directories used as the search path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "inventory/inventory.h"
#include "inventory/routes.h"

namespace netcheck {
namespace {

namespace fs = std::filesystem;

// Held as a std::string so it can fill ScriptCase::expected and the case tables, and so EXPECT_EQ
// compares it as text against the returned routes.
const std::string kUnavailable(kRoutesUnavailable);

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, and
// killFake depends on that when the fake never wrote its pid.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The temporary stream is flushed and closed at the end of its own statement, so the file is
// complete before its mode changes. Truncation lets LargeOutputReturnedWhole rewrite the same data
// file for each size.
void writeFile(const fs::path& path, const std::string& content, fs::perms perms) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, perms);
}

// Mode 0755, so the owner can run the file.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
// Mode 0600, with no execute bit: a netstat with this mode must be passed over, and the data file
// needs no more.
constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write;

// What a call printed on this process's own stdout and stderr while it ran.
struct Console {
  std::string out;
  std::string err;
};

// A temporary directory for fake programs, removed at the end of the test.
class RouteCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a literal.
    char pattern[] = "/tmp/netcheck-routes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Uses the error_code overload so that a failed cleanup cannot throw from teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A directory under the temporary root.
  fs::path dir(const std::string& name) {
    fs::path path = root_ / name;
    // Creates nested names such as "work/bin" in one call, and does not fail when the directory
    // already exists.
    fs::create_directories(path);
    return path;
  }

  // An executable shell script named netstat in `directory`.
  fs::path fakeNetstat(const fs::path& directory, const std::string& body) {
    fs::path script = directory / "netstat";
    // The "#!/bin/sh" line is what lets exec start the script.
    // ExecutableWithoutInterpreterLineCannotStart checks the case where it is missing.
    writeFile(script, "#!/bin/sh\n" + body, kExecutable);
    return script;
  }

  // runRouteCommand(searchPath), with this process's stdout and stderr sent
  // to files meanwhile so that anything the child lets through is seen.
  std::string captureWatchingConsole(const std::string& searchPath, Console& console) {
    fs::path outFile = root_ / "console.out";
    fs::path errFile = root_ / "console.err";
    // Flushes what stdio has buffered so that earlier output does not end up in the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = dup(STDOUT_FILENO);
    int savedErr = dup(STDERR_FILENO);
    // dup2 below installs these files as descriptors 1 and 2 without close-on-exec, so a child
    // that inherits them writes into the files. O_CLOEXEC only keeps the extra outFd and errFd
    // from being inherited.
    int outFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    std::string routes = runRouteCommand(searchPath);
    // Restores the real console before the files are read, so gtest's own output is not captured.
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    close(outFd);
    close(errFd);
    console.out = readFile(outFile);
    console.err = readFile(errFile);
    return routes;
  }

  fs::path root_;
};

struct ScriptCase {
  // Also used as the test name by the generator lambda, so it must be a valid gtest identifier.
  const char* name;
  const char* script;  // nullptr: no netstat at all
  std::string expected;
  friend void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }
};

class RouteScriptTest : public RouteCaptureTest, public testing::WithParamInterface<ScriptCase> {};

// Beyond the returned string, nothing may reach this process's stdout or stderr. The child's
// stderr is never passed through, and its stdout only comes back as the return value.
TEST_P(RouteScriptTest, GivesStdoutOnlyOnSuccess) {
  const ScriptCase& c = GetParam();
  fs::path bin = dir("bin");
  // In the Missing case bin stays empty, so no netstat is found at all.
  if (c.script != nullptr) fakeNetstat(bin, c.script);
  Console console;
  EXPECT_EQ(captureWatchingConsole(bin.string(), console), c.expected);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "");
}

// Any nonzero exit or death by signal gives kUnavailable, even after the script printed a table.
// Exit 0 with no output gives "" and not kUnavailable. Output comes back byte for byte, with no
// line feed added. Text on stderr is dropped when the status is 0.
INSTANTIATE_TEST_SUITE_P(
    Scripts, RouteScriptTest,
    testing::Values(
        ScriptCase{"Missing", nullptr, kUnavailable},
        ScriptCase{"Table", "printf 'Kernel IP routing table\\nDestination  Gateway\\n'\n",
                   "Kernel IP routing table\nDestination  Gateway\n"},
        ScriptCase{"NoTrailingLineFeedKept", "printf 'a    b\\n\\tc'\n", "a    b\n\tc"},
        ScriptCase{"EmptyOutputStatusZero", "exit 0\n", ""},
        ScriptCase{"PrintsThenExitsOne", "echo 'Kernel IP routing table'\nexit 1\n", kUnavailable},
        ScriptCase{"PrintsThenExits255", "echo table\nexit 255\n", kUnavailable},
        ScriptCase{"StderrNoiseStatusZero",
                   "echo 'warning: first' >&2\necho table\necho 'warning: second' >&2\n",
                   "table\n"},
        ScriptCase{"StderrNoiseThenFailure", "echo table\necho 'no such family' >&2\nexit 2\n",
                   kUnavailable},
        ScriptCase{"KilledBySignal", "echo table\nkill -KILL $$\necho after\n", kUnavailable},
        ScriptCase{"TerminatedBySignal", "echo table\nkill -TERM $$\n", kUnavailable}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

TEST_F(RouteCaptureTest, ExecutableWithoutInterpreterLineCannotStart) {
  fs::path bin = dir("bin");
  // The file is executable but has no "#!" line, so exec fails. The capture reports kUnavailable
  // rather than handing the file to a shell.
  writeFile(bin / "netstat", "echo table\n", kExecutable);
  EXPECT_EQ(runRouteCommand(bin.string()), kUnavailable);
}

// Ends a fake that recorded its process id in `pidFile`, with its children.
void killFake(const fs::path& pidFile) {
  // The fake wrote the pid with echo, so trailing line feeds are trimmed before the pid is used as
  // a path part and a number.
  std::string pid = readFile(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty()) return;
  // Under procfs this file lists the children of that thread, separated by spaces. They are the
  // cat processes still writing. They are killed before the shell itself, so none is left running.
  std::istringstream children(readFile("/proc/" + pid + "/task/" + pid + "/children"));
  for (pid_t child = 0; children >> child;) kill(child, SIGKILL);
  kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

// Output of every size comes back byte for byte, also while the child fills
// its error stream as much as its output. A capture that stalls is failed
// after 30 s by ending the fake.
TEST_F(RouteCaptureTest, LargeOutputReturnedWhole) {
  fs::path bin = dir("bin");
  fs::path pidFile = root_ / "pid";
  // Two sizes, 64 KiB and 3 MiB plus 17 bytes. The extra 17 bytes keep the length off a
  // power-of-two boundary.
  for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{3 * 1024 * 1024 + 17}}) {
    std::string data;
    data.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      // The value depends on both i*7 and i/251, so all 256 byte values occur and a chunk copied
      // to the wrong offset is unlikely to match.
      data.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
    }
    fs::path dataFile = root_ / "data";
    writeFile(dataFile, data, kReadable);
    std::string cat = "/bin/cat " + dataFile.string();
    // The fake writes its pid, then the data to stderr, stdout and stderr again, so twice as much
    // goes to stderr as to stdout. If either stream were left undrained, the child would block on
    // a full pipe and the capture would stall.
    fakeNetstat(
        bin, "echo $$ > " + pidFile.string() + "\n" + cat + " >&2\n" + cat + "\n" + cat + " >&2\n");

    // Runs on its own thread so the test can give up after 30 s instead of hanging.
    auto capture = std::async(std::launch::async, [&] { return runRouteCommand(bin.string()); });
    if (capture.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      killFake(pidFile);
      // Waits for the capture to end before FAIL returns, because the lambda still refers to bin.
      capture.wait();
      FAIL() << "capture of " << size << " bytes stalled";
    }
    std::string routes = capture.get();
    EXPECT_EQ(routes.size(), data.size()) << size;
    // Uses operator== and not EXPECT_EQ, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(routes == data) << "output of " << size << " bytes differs";
  }
}

TEST_F(RouteCaptureTest, ChildGetsExactArgumentsNullStdinAndNoStrayDescriptor) {
  fs::path bin = dir("bin");
  fs::path seen = dir("seen");
  // The fake records, one file each: its argument count and arguments, the target of its stdin,
  // what it reads from stdin, its open descriptors, and one variable from the environment.
  fakeNetstat(bin, "printf '%s\\n' \"$#\" \"$@\" > " + (seen / "args").string() +
                       "\n/usr/bin/readlink /proc/$$/fd/0 > " + (seen / "stdin").string() +
                       "\n/bin/cat > " + (seen / "input").string() + "\n/bin/ls /proc/$$/fd > " +
                       (seen / "fds").string() + "\nprintf '%s' \"$NETCHECK_INVENTORY_MARK\" > " +
                       (seen / "env").string() + "\necho ok\n");
  // A descriptor this process opened without close-on-exec must not reach
  // the child either.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // dup2 leaves the copy at descriptor 77 without close-on-exec, so only the capture itself can
  // keep it out of the child.
  ASSERT_EQ(dup2(stray, 77), 77);
  close(stray);
  // Shows that the environment of this process reaches the child.
  ASSERT_EQ(setenv("NETCHECK_INVENTORY_MARK", "from-parent", 1), 0);

  std::string routes = runRouteCommand(bin.string());
  close(77);
  unsetenv("NETCHECK_INVENTORY_MARK");

  EXPECT_EQ(routes, "ok\n");
  // The first line is the argument count, 3, followed by the arguments -rn, -f and inet, one per
  // line.
  EXPECT_EQ(readFile(seen / "args"), "3\n-rn\n-f\ninet\n");
  EXPECT_EQ(readFile(seen / "stdin"), "/dev/null\n");
  // Reading stdin ends at once with nothing, as /dev/null gives.
  EXPECT_EQ(readFile(seen / "input"), "");
  EXPECT_EQ(readFile(seen / "env"), "from-parent");
  // A line feed is prepended so that "\n0\n" can also match the first entry of ls's
  // one-name-per-line listing.
  std::string fds = "\n" + readFile(seen / "fds");
  EXPECT_NE(fds.find("\n0\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("\n77\n"), std::string::npos) << fds;
}

TEST_F(RouteCaptureTest, ChildStartsWithDefaultSignalDispositions) {
  // The program ignores SIGPIPE for itself; netstat must not inherit that.
  fakeNetstat(dir("bin"), "/bin/grep '^SigIgn:' /proc/$$/status\n");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  // Ignores SIGPIPE in this process for the duration of the call. The previous disposition is
  // restored right after it.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  std::string routes = runRouteCommand((root_ / "bin").string());
  sigaction(SIGPIPE, &saved, nullptr);
  // The SigIgn line of /proc/<pid>/status holds a hex mask in which bit n-1 stands for signal n.
  // For SIGPIPE, 13 on Linux, that is 0x1000.
  const std::string prefix = "SigIgn:\t";
  ASSERT_EQ(routes.rfind(prefix, 0), 0u) << routes;
  unsigned long long ignored = std::stoull(routes.substr(prefix.size()), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << routes;
}

TEST_F(RouteCaptureTest, RelativeSearchPathEntriesAreNeverUsed) {
  fs::path work = dir("work");
  fakeNetstat(work, "echo relative\n");
  fakeNetstat(dir("work/bin"), "echo relative-bin\n");
  fs::path previous = fs::current_path();
  fs::current_path(work);
  // Each path would reach a netstat only through the working directory: work/netstat through ".",
  // an empty entry or ":", and work/bin/netstat through "bin" or "./bin". Each must give
  // kUnavailable.
  std::vector<std::pair<std::string, std::string>> cases = {
      {".", kUnavailable},   {"", kUnavailable},        {":", kUnavailable},
      {"bin", kUnavailable}, {"./bin:.", kUnavailable}, {"::/nonexistent", kUnavailable},
  };
  for (const auto& [searchPath, expected] : cases) {
    EXPECT_EQ(runRouteCommand(searchPath), expected) << '"' << searchPath << '"';
  }
  fs::path absolute = dir("absolute");
  fakeNetstat(absolute, "echo absolute\n");
  // Relative and empty entries are skipped, not treated as the end of the search, so the later
  // absolute entry is still found.
  EXPECT_EQ(runRouteCommand(".::" + absolute.string()), "absolute\n");
  // The working directory is restored here, after nonfatal EXPECTs only, so a failing case still
  // restores it.
  fs::current_path(previous);
}

TEST_F(RouteCaptureTest, FirstExecutableRegularFileWins) {
  fs::path notExecutable = dir("a");
  writeFile(notExecutable / "netstat", "#!/bin/sh\necho a\n", kReadable);
  fs::path directory = dir("b");
  fs::create_directories(directory / "netstat");
  fs::path first = dir("c");
  fakeNetstat(first, "echo c\n");
  fs::path second = dir("d");
  fakeNetstat(second, "echo d\n");
  // In order: a non-executable file, a missing directory, a directory named netstat, then c
  // written with a trailing slash, then d. Only c may run, and d shows that the search stops at
  // the first match.
  std::string searchPath = notExecutable.string() + ":" + (root_ / "missing").string() + ":" +
                           directory.string() + ":" + first.string() + "/:" + second.string();
  EXPECT_EQ(runRouteCommand(searchPath), "c\n");
}

// getRoutes searches the PATH of the environment.
class GetRoutesPathTest : public RouteCaptureTest {
 protected:
  // PATH is process-wide, so it is saved here and put back in TearDown. The optional tells an
  // unset PATH apart from an empty one.
  void SetUp() override {
    RouteCaptureTest::SetUp();
    const char* path = getenv("PATH");
    if (path != nullptr) savedPath_ = path;
  }
  void TearDown() override {
    if (savedPath_) {
      setenv("PATH", savedPath_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    RouteCaptureTest::TearDown();
  }
  std::optional<std::string> savedPath_;
};

TEST_F(GetRoutesPathTest, UsesThePathOfTheEnvironment) {
  fs::path bin = dir("bin");
  fakeNetstat(bin, "echo from-path\n");
  // The missing first entry is skipped, and the second one supplies netstat.
  ASSERT_EQ(setenv("PATH", ("/nonexistent:" + bin.string()).c_str(), 1), 0);
  EXPECT_EQ(getRoutes(), "from-path\n");

  // An empty PATH does not fall back to the working directory.
  ASSERT_EQ(setenv("PATH", "", 1), 0);
  EXPECT_EQ(getRoutes(), kUnavailable);

  ASSERT_EQ(unsetenv("PATH"), 0);
  EXPECT_EQ(getRoutes(), kUnavailable);
}

}  // namespace
}  // namespace netcheck
