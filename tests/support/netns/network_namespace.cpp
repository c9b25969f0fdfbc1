/*
 * Builds and tears down a pair of throwaway network namespaces by running the ip tool as child
 * processes through runProcess and runOrFail. The constructor creates the namespace and its peer.
 * The link helpers add devices whose far ends land in the peer, and the destructor deletes both
 * namespaces plus any /etc/netns files that writeEtcFile left. Code runs inside in one of two
 * ways: on a thread moved in with setns (runInside), or as a child started under `ip netns exec`
 * (exec), which can wrap the program in GNU time to measure its own peak memory.
 */
#include "network_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace netcheck::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kGnuTime = "/usr/bin/time";
// Limit for the ip calls made here through runProcess directly; runOrFail applies its own.
const std::chrono::seconds kCommandLimit(30);

// Splits on any whitespace, so one argument can never contain a space: "link set lo up" gives four
// words.
std::vector<std::string> splitWords(const std::string& words) {
  std::vector<std::string> out;
  std::istringstream in(words);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// For example, namespace "nc-7-a" and "link set lo up" give /usr/sbin/ip -n nc-7-a link set lo up.
std::vector<std::string> ipCommand(const std::string& ns, const std::string& words) {
  std::vector<std::string> argv{kIp, "-n", ns};
  for (std::string& w : splitWords(words)) argv.push_back(std::move(w));
  return argv;
}

}  // namespace

bool NetworkNamespace::available(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return false;
  }
  // The probe name carries the pid so parallel test processes do not collide. The delete runs
  // whether or not the add worked, and only the add's exit code and stderr decide the answer.
  std::string probe = "nc-probe-" + std::to_string(getpid());
  ProcessResult add = runProcess({kIp, "netns", "add", probe}, std::nullopt, kCommandLimit);
  runProcess({kIp, "netns", "del", probe}, std::nullopt, kCommandLimit);
  if (add.exitCode != 0) {
    *why = "cannot create a network namespace: " + add.err;
    return false;
  }
  return true;
}

NetworkNamespace::NetworkNamespace(const std::string& tag)
    : name_("nc-" + std::to_string(getpid()) + "-" + tag), peer_(name_ + "p") {
  runOrFail({kIp, "netns", "add", name_});
  runOrFail({kIp, "netns", "add", peer_});
  // A new namespace starts with its loopback device down.
  ip("link set lo up");
}

NetworkNamespace::~NetworkNamespace() {
  // Exit codes are discarded here, so a half-built namespace does not fail the test from the
  // destructor.
  runProcess({kIp, "netns", "del", name_}, std::nullopt, kCommandLimit);
  runProcess({kIp, "netns", "del", peer_}, std::nullopt, kCommandLimit);
  std::error_code ignored;
  std::filesystem::remove_all("/etc/netns/" + name_, ignored);
}

void NetworkNamespace::ip(const std::string& words) { runOrFail(ipCommand(name_, words)); }

void NetworkNamespace::peerIp(const std::string& words) { runOrFail(ipCommand(peer_, words)); }

void NetworkNamespace::addVeth(const std::string& name) {
  // Far ends are named p0, p1, ... by a per-object counter, so several veths can share the one
  // peer namespace without clashing. Each far end is brought up in the peer; the near end is left
  // to the caller.
  std::string far = "p" + std::to_string(peerLinks_++);
  ip("link add " + name + " type veth peer name " + far + " netns " + peer_);
  peerIp("link set " + far + " up");
}

void NetworkNamespace::addTun(const std::string& name) {
  ip("tuntap add dev " + name + " mode tun");
}

void NetworkNamespace::writeEtcFile(const std::string& path, const std::string& content) {
  // For example, path "resolv.conf" for namespace nc-7-a is written to
  // /etc/netns/nc-7-a/resolv.conf; create_directories also covers nested paths.
  std::filesystem::path file = std::filesystem::path("/etc/netns") / name_ / path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

void NetworkNamespace::runInside(const std::function<void()>& fn) {
  std::string failure;
  // setns changes only the calling thread's namespace, so a fresh thread is used and the test
  // thread keeps its own. `failure` is written by the worker and read only after join.
  std::thread worker([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter namespace " + name_;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  worker.join();
  ASSERT_TRUE(failure.empty()) << failure;
}

ProcessResult NetworkNamespace::exec(const std::vector<std::string>& argv,
                                     const std::optional<std::string>& input,
                                     std::chrono::milliseconds limit,
                                     const std::vector<std::string>& environment) {
  // wait4 gives a spawned child the parent's peak memory as its starting
  // point; GNU time forks from its own small image, so it measures the
  // program alone.
  std::string rssFile;
  // The full command is: ip netns exec NAME [time -q -f %M -o FILE] env -i VARS... ARGV, so env -i
  // drops the inherited environment and keeps only `environment`.
  std::vector<std::string> full{kIp, "netns", "exec", name_};
  if (std::filesystem::exists(kGnuTime)) {
    char path[] = "/tmp/nc-rss-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
      close(fd);
      rssFile = path;
      full.insert(full.end(), {kGnuTime, "-q", "-f", "%M", "-o", rssFile});
    }
  }
  full.insert(full.end(), {"/usr/bin/env", "-i"});
  full.insert(full.end(), environment.begin(), environment.end());
  full.insert(full.end(), argv.begin(), argv.end());
  ProcessResult result = runProcess(full, input, limit);
  // runProcess's figure includes the test process's own peak, so it is dropped; only the value
  // read from GNU time's file replaces it.
  result.maxResidentKB = 0;
  if (!rssFile.empty()) {
    std::ifstream in(rssFile);
    std::string line, last;
    // The last non-empty line is taken and must be all digits: "5124" gives 5124 KB, and anything
    // else leaves 0.
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) {
      result.maxResidentKB = std::stol(last);
    }
    unlink(rssFile.c_str());
  }
  return result;
}

}  // namespace netcheck::testing
