/*
 * Runs a throwaway PostgreSQL 15 cluster by driving initdb, pg_ctl, createdb and psql as child
 * processes, wrapped with runuser when the test runs as root. The constructor checks the tools,
 * makes a temporary directory (handed to postgres when root), forks a watchdog and only then
 * initializes and starts the cluster, recording the first failure in error_. running_ gates stop
 * and crash, and options_ lets restart reuse the start settings. The watchdog pipe ties cleanup to
 * this process's life.
 */
#include "postgres_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "free_port.h"
#include "process.h"

namespace netcheck::testing {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char* kRunuser = "/usr/sbin/runuser";
constexpr int kStartAttempts = 5;

std::string binary(const std::string& name) { return std::string(kBinDir) + "/" + name; }

// PostgreSQL refuses to run as root; as root every command runs as postgres.
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> wrapped = {kRunuser, "-u", "postgres", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Builds the error text: the command words, then either the timeout or the exit code followed by
// stderr and then stdout.
std::string describe(const std::vector<std::string>& argv, const ProcessResult& result) {
  std::string line;
  for (const std::string& word : argv) line += word + " ";
  if (result.timedOut) return line + "timed out";
  return line + "exited " + std::to_string(result.exitCode) + ": " + result.err + result.out;
}

// The pointers point into the buffers of `items` and end with nullptr, as execv needs, so `items`
// must outlive the result.
std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool PostgresServer::available(std::string* why) {
  for (const char* name : {"initdb", "pg_ctl", "createdb", "psql", "postgres"}) {
    if (access(binary(name).c_str(), X_OK) != 0) {
      if (why) *why = binary(name) + " is missing (install postgresql-15)";
      return false;
    }
  }
  // The wrapper needs the postgres account and runuser only as root.
  if (geteuid() == 0) {
    if (getpwnam("postgres") == nullptr) {
      if (why) *why = "there is no user postgres to run the server as";
      return false;
    }
    if (access(kRunuser, X_OK) != 0) {
      if (why) *why = std::string(kRunuser) + " is missing";
      return false;
    }
  }
  return true;
}

PostgresServer::PostgresServer() : PostgresServer(Options{}) {}

PostgresServer::PostgresServer(Options options) {
  if (!available(&error_)) return;
  char pattern[] = "/tmp/netcheck-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  // As root, initdb runs as postgres, which must own the directory to create data and log files in
  // it. available() has already checked that getpwnam finds that user.
  if (geteuid() == 0) {
    passwd* user = getpwnam("postgres");
    if (chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      error_ = "chown of " + dir_ + " failed";
      return;
    }
  }
  options_ = options;
  // The watchdog starts before any server exists, so a failure during initdb or start still leaves
  // the directory to be removed.
  if (!startWatchdog()) return;
  running_ = start(options);
}

bool PostgresServer::start(const Options& options) {
  // Trust authentication lets every later step connect as postgres without a password. --no-sync
  // skips flushing the new cluster to disk.
  std::vector<std::string> initdb =
      asServerUser({binary("initdb"), "-D", dir_ + "/data", "-U", "postgres", "-A", "trust", "-E",
                    "UTF8", "--no-locale", "--no-sync"});
  ProcessResult made = runProcess(initdb, std::nullopt, std::chrono::seconds(120));
  if (made.exitCode != 0) {
    error_ = describe(initdb, made);
    return false;
  }
  // initdb runs once and only the port is retried. When all five attempts fail to start, error_
  // keeps the last pg_ctl failure.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = pickFreePort();
    if (!startServer(options)) continue;  // the port may have been taken meanwhile
    std::vector<std::string> create =
        asServerUser({binary("createdb"), "-h", "127.0.0.1", "-p", std::to_string(port_), "-U",
                      "postgres", "netcheck"});
    ProcessResult created = runProcess(create, std::nullopt, std::chrono::seconds(60));
    if (created.exitCode == 0) return true;
    error_ = describe(create, created);
    // stop() does nothing unless running_ is set, so it is set here to shut down the started
    // server before giving up.
    running_ = true;
    stop();
    return false;
  }
  return false;
}

bool PostgresServer::startServer(const Options& options) {
  // Non-durable clusters turn off fsync and full-page writes. -k places the Unix socket in the
  // temporary directory, and -w with -t 60 makes pg_ctl return only once the server accepts
  // connections or a minute has passed.
  std::string settings = options.durable ? "" : " -c fsync=off -c full_page_writes=off";
  std::vector<std::string> ctl = asServerUser(
      {binary("pg_ctl"), "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60", "-o",
       "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_ + settings,
       "start"});
  ProcessResult started = runProcess(ctl, std::nullopt, std::chrono::seconds(90));
  if (started.exitCode == 0) return true;
  error_ = describe(ctl, started);
  return false;
}

bool PostgresServer::restart() {
  // When the server is still running, or the constructor never got a directory, this does nothing
  // and reports the current state.
  if (running_ || dir_.empty()) return running_;
  running_ = startServer(options_);
  return running_;
}

// A child that waits for this process to go, however it goes, and then
// stops the server and removes its directory.
bool PostgresServer::startWatchdog() {
  int ends[2];
  // O_CLOEXEC keeps the write end out of pg_ctl and the server it starts. Only this process then
  // holds it, so this process's exit, however it happens, gives the watchdog end of file.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  std::vector<std::string> stopWords = asServerUser(
      {binary("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "30", "stop"});
  std::vector<std::string> removeWords = {"/bin/rm", "-rf", dir_};
  // The argument vectors are built before fork because the child may make only async-signal-safe
  // calls and so cannot allocate.
  std::vector<char*> stopArgs = cStrings(stopWords);
  std::vector<char*> removeArgs = cStrings(removeWords);
  int readEnd = ends[0];
  pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != readEnd) close(fd);
    }
    int devNull = open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
    }
    setpgid(0, 0);  // out of the test's process group: a ctest kill spares it
    char byte;
    // The read returns 0 only once every write end is closed, that is, when the destructor closes
    // it or this process exits.
    while (read(readEnd, &byte, 1) != 0) {
    }
    // Stops the server in a grandchild and waits for it, then replaces the watchdog itself with
    // rm. The pg_ctl exit status is ignored, so removal follows even when the server was already
    // stopped.
    pid_t stopper = fork();
    if (stopper == 0) {
      execv(stopArgs[0], stopArgs.data());
      _exit(127);
    }
    if (stopper > 0) {
      int status = 0;
      waitpid(stopper, &status, 0);
    }
    execv(removeArgs[0], removeArgs.data());
    _exit(127);
  }
  close(readEnd);
  watchdogPipe_ = ends[1];
  watchdogPid_ = pid;
  return true;
}

void PostgresServer::stop() {
  if (!running_) return;
  running_ = false;
  std::vector<std::string> ctl = asServerUser(
      {binary("pg_ctl"), "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "30", "stop"});
  ProcessResult stopped = runProcess(ctl, std::nullopt, std::chrono::seconds(60));
  // When the fast stop fails or times out, an immediate stop follows, and its result is not
  // checked.
  if (stopped.exitCode != 0) {
    std::vector<std::string> now = asServerUser(
        {binary("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "30", "stop"});
    runProcess(now, std::nullopt, std::chrono::seconds(60));
  }
}

void PostgresServer::crash() {
  if (!running_) return;
  running_ = false;
  std::vector<std::string> now = asServerUser(
      {binary("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "30", "stop"});
  runProcess(now, std::nullopt, std::chrono::seconds(60));
}

PostgresServer::~PostgresServer() {
  stop();
  // Closing the write end wakes the watchdog. The loop polls for the watchdog's exit up to 600
  // times at 50 ms, 30 seconds in all, and it also stops early when waitpid reports an error.
  if (watchdogPipe_ >= 0) {
    // The watchdog finds the server stopped and removes the directory.
    close(watchdogPipe_);
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (waitpid(watchdogPid_, &status, WNOHANG) != 0) break;
      usleep(50000);
    }
  }
  std::error_code ignored;
  // Removes the directory in case the watchdog did not finish in time or was never started.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string PostgresServer::url() const { return url("netcheck"); }

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

bool PostgresServer::createDatabase(const std::string& name) {
  std::vector<std::string> create = asServerUser(
      {binary("createdb"), "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres", name});
  ProcessResult created = runProcess(create, std::nullopt, std::chrono::seconds(60));
  if (created.exitCode == 0) return true;
  error_ = describe(create, created);
  return false;
}

// psql runs as the calling user over TCP, which trust authentication admits as postgres. -X skips
// psqlrc, -A and -t give bare rows with columns joined by |, and ON_ERROR_STOP turns an SQL error
// into a nonzero exit whose stderr reaches error(). `output` is filled even on failure.
bool PostgresServer::sql(const std::string& statement, std::string* output) {
  std::vector<std::string> psql = {binary("psql"),
                                   "-X",
                                   "-q",
                                   "-A",
                                   "-t",
                                   "-v",
                                   "ON_ERROR_STOP=1",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port_),
                                   "-U",
                                   "postgres",
                                   "-d",
                                   "netcheck",
                                   "-c",
                                   statement};
  ProcessResult ran = runProcess(psql, std::nullopt, std::chrono::seconds(60));
  if (output) *output = ran.out;
  if (ran.exitCode == 0) return true;
  error_ = describe(psql, ran);
  return false;
}

}  // namespace netcheck::testing
