/*
 * Spawns a child with all three standard streams piped, then runs one poll loop that feeds
 * standard input, drains standard output and error, and enforces a deadline with SIGKILL. After
 * the streams close, it reaps the child by polling with WNOHANG so the deadline still applies. It
 * fills a ProcessResult with the exit code or signal, the elapsed time and rusage's peak memory.
 * runOrFail wraps it for commands that must succeed.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace netcheck::testing {
namespace {

// The pointers borrow the strings' buffers, so `items` must outlive the returned vector; the
// trailing nullptr ends the argv or envp array.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::optional<std::string>& input, std::chrono::milliseconds limit,
                         const std::vector<std::string>& environment) {
  ProcessResult result;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except where the dup2 actions below copy them
  // onto descriptors 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  auto args = cStrings(argv);
  auto env = cStrings(environment);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path. An empty `environment` passes on
  // the test process's own environment.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(),
                       environment.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed in the parent so that reads see end of file once the child is
  // done.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // On spawn failure the result keeps exitCode -1 and no output.
    return result;
  }

  std::string pending = input.value_or("");
  int inFd = in[1];
  // For nullopt or empty input, standard input is closed at once so the child sees end of file
  // immediately. Otherwise writes are non-blocking, so a child that does not read cannot stall the
  // loop.
  if (!input || pending.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // A child that exits before reading all its input would make write raise SIGPIPE and kill the
  // test process; with the signal ignored, write returns an error instead.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = start + limit;
  int outFd = out[0], errFd = err[0];
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    // Waits at most one second per pass. poll ignores an fd of -1, so closed streams drop out.
    if (poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) {
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inFd, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      // A hard write error discards the rest of the input, which then closes standard input.
      if (n < 0 && errno != EAGAIN && errno != EINTR) pending.clear();
      if (pending.empty()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) close(fd);
  }
  // The streams may close before the process ends; the deadline still holds.
  int status = 0;
  rusage usage{};
  for (;;) {
    // WNOHANG plus a 5 ms sleep lets the loop check the deadline, so a child that closed its
    // output but keeps running is still killed when time is up.
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      break;
    }
    usleep(5000);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  result.maxResidentKB = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

void runOrFail(const std::vector<std::string>& argv) {
  ProcessResult r = runProcess(argv, std::nullopt, std::chrono::seconds(30));
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  // ASSERT_EQ returns only from runOrFail itself; the message shows the command and its stderr.
  ASSERT_EQ(r.exitCode, 0) << line << "\n" << r.err;
}

}  // namespace netcheck::testing
