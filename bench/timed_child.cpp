/*
 * Runs a program as a child process inside a network namespace and a private mount namespace with
 * /etc entries bound over the host's, feeding standard input from an in-memory file and capturing
 * standard output and error in two more. viewOf turns a namespace name into the namespace file
 * path and a bind list. runTimed opens every descriptor, forks, then waits on a pidfd until the
 * child ends or the limit passes. It then reaps the child with wait4 for its rusage and reads the
 * captured text back.
 */
#include "timed_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace netcheck::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings of `items`, so `items` must outlive the result and stay
// unchanged; the const_cast only serves execve's char* parameters, and the trailing nullptr ends
// the list as execve requires.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// MFD_CLOEXEC keeps this descriptor itself from surviving exec, so the child reaches the file only
// through its dup2 copies on 0, 1 and 2. Rewinding lets the child read `content` from its start.
// Returns -1 only when memfd_create fails.
int memoryFile(const char* name, const std::string& content) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first because the child's writes went through the same open file description and left
// the offset at the end.
std::string readAll(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Only system calls between fork and exec: the parent has server threads.
[[noreturn]] void becomeChild(int netFd,
                              const std::vector<std::pair<const char*, const char*>>& binds, int in,
                              int out, int err, char** argv, char** envp) {
  // Each failing step ends the child with its own status, 120 to 124, and a failed execve with
  // 127; runTimed reports these as ordinary exit codes.
  if (setns(netFd, CLONE_NEWNET) != 0) _exit(120);
  if (unshare(CLONE_NEWNS) != 0) _exit(121);
  // Marking every mount as a slave keeps the bind mounts below from propagating back into the
  // host's mount namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) _exit(122);
  for (const auto& [source, target] : binds) {
    if (mount(source, target, "none", MS_BIND, nullptr) != 0) _exit(123);
  }
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(124);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

// A missing or unreadable /etc/netns/NAME only sets the ignored error code and leaves the binds
// empty; each entry /etc/netns/NAME/x is bound over /etc/x. The namespace file itself is not
// checked here.
NamespaceView viewOf(const std::string& namespaceName) {
  NamespaceView view;
  view.netnsPath = "/var/run/netns/" + namespaceName;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/etc/netns/" + namespaceName, ignored)) {
    std::string name = entry.path().filename().string();
    view.binds.emplace_back(entry.path().string(), "/etc/" + name);
  }
  return view;
}

TimedRun runTimed(const NamespaceView& view, const std::vector<std::string>& argv,
                  const std::string& input, const std::vector<std::string>& environment,
                  std::chrono::milliseconds limit) {
  TimedRun result;
  int netFd = open(view.netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
  int in = memoryFile("stdin", input);
  int out = memoryFile("stdout", "");
  int err = memoryFile("stderr", "");
  auto args = cStrings(argv);
  auto env = cStrings(environment);
  // These pointers borrow from view.binds and are built before fork, so the child only makes
  // system calls.
  std::vector<std::pair<const char*, const char*>> binds;
  for (const auto& [source, target] : view.binds)
    binds.emplace_back(source.c_str(), target.c_str());
  auto closeAll = [&] {
    for (int fd : {netFd, in, out, err}) {
      if (fd >= 0) close(fd);
    }
  };
  // Any descriptor that failed to open returns the default TimedRun: exitCode -1, zero timings,
  // empty output.
  if (netFd < 0 || in < 0 || out < 0 || err < 0) {
    closeAll();
    return result;
  }

  // Taken before fork, so the wall time includes fork, namespace entry and exec.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) becomeChild(netFd, binds, in, out, err, args.data(), env.data());
  if (pid < 0) {
    closeAll();
    return result;
  }
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  rusage usage{};
  if (pidFd >= 0) {
    // Woken the moment the child ends: no polling interval in the figures.
    for (;;) {
      // Recomputed on every pass, so after EINTR the poll waits only for what is left;
      // duration_cast truncates, so 0.9 ms left becomes 0 and counts as timed out.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
      if (left.count() <= 0) {
        result.timedOut = true;
        kill(pid, SIGKILL);
        break;
      }
      pollfd p{pidFd, POLLIN, 0};
      // The pidfd becomes readable when the child ends; a return of 0 means the wait ran out, and
      // the next pass finds no time left and kills.
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    close(pidFd);
  }
  // Reaps the child whether it exited or was killed, retrying on EINTR, and fills `usage` with the
  // child's resource use.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  auto end = Clock::now();

  result.wallMs = std::chrono::duration<double, std::milli>(end - start).count();
  // Seconds and microseconds are summed separately; e.g. utime 1 s 500000 us and stime 0 s 250000
  // us give 1000 + 750 = 1750 ms.
  result.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  result.maxRssKB = usage.ru_maxrss;
  // A child ended by SIGKILL or any other signal leaves exitCode at -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = readAll(out);
  result.err = readAll(err);
  closeAll();
  return result;
}

}  // namespace netcheck::bench
