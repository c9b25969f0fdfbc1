// The inventory's system calls on POSIX systems (Linux and macOS).

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "inventory/system_access.h"

extern char** environ;

namespace netcheck {
namespace {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Marks `fd` close-on-exec (macOS has neither SOCK_CLOEXEC nor pipe2).
bool setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Both ends of a pipe, close-on-exec.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// A new pipe, or nullopt when none can be had.
std::optional<Pipe> openPipe() {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!setCloseOnExec(fds[0]) || !setCloseOnExec(fds[1])) return std::nullopt;
  return p;
}

// Linux lists an address carrying a label such as "eth0:1" under that label;
// the interface is the part before the colon (interface names never hold one).
std::string_view interfaceNameOf(const char* entryName) {
  std::string_view name(entryName);
  return name.substr(0, name.find(':'));
}

// The entry for `name`, added with these flags when it is new.
SystemInterface& interfaceNamed(std::vector<SystemInterface>& interfaces, std::string_view name,
                                unsigned flags) {
  for (SystemInterface& interface : interfaces) {
    if (interface.name == name) return interface;
  }
  SystemInterface added;
  added.name = std::string(name);
  added.isUp = (flags & IFF_UP) != 0;
  added.isLoopback = (flags & IFF_LOOPBACK) != 0;
  interfaces.push_back(std::move(added));
  return interfaces.back();
}

// What one read found: data or an interruption, the end, or an error.
enum class ReadState { kMore, kEnd, kError };

// Reads what `fd` holds now, appending it to `sink` when one is given.
ReadState readAvailable(int fd, std::string* sink) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    if (sink != nullptr) sink->append(buffer, static_cast<std::size_t>(got));
    return ReadState::kMore;
  }
  if (got == 0) return ReadState::kEnd;
  if (errno == EINTR || errno == EAGAIN) return ReadState::kMore;
  return ReadState::kError;
}

// Reads stdout into `output` and stderr into nothing until both reach their
// end; both are read as data comes so neither pipe can fill up and stall the
// child.
bool drainOutput(int stdoutFd, int stderrFd, std::string& output) {
  pollfd watched[2] = {{stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}};
  std::string* sinks[2] = {&output, nullptr};
  int openCount = 2;
  while (openCount > 0) {
    int ready = poll(watched, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      ReadState state = readAvailable(watched[i].fd, sinks[i]);
      if (state == ReadState::kError) return false;
      if (state == ReadState::kEnd) {
        watched[i].fd = -1;  // poll skips negative descriptors
        --openCount;
      }
    }
  }
  return true;
}

// The child's wait status, retrying when a signal interrupts the wait.
std::optional<int> waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// Spawn settings: stdin from /dev/null, stdout and stderr into the pipes, no
// other descriptor of this process handed on, every signal at its default
// disposition (this process ignores SIGPIPE, which a child would inherit).
class SpawnSettings {
 public:
  SpawnSettings(int stdoutFd, int stderrFd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    short flags = POSIX_SPAWN_SETSIGDEF;
    sigset_t everySignal;
    sigfillset(&everySignal);
    ok_ =
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_adddup2(&actions_, stderrFd, STDERR_FILENO) == 0 &&
        posix_spawnattr_setsigdefault(&attributes_, &everySignal) == 0;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    // macOS: every descriptor not named in the file actions is closed.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(NETCHECK_HAVE_SPAWN_CLOSEFROM)
    // Descriptors other code opened without close-on-exec stay behind.
    ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
#else
    // Without one of the two, this process's descriptors would reach netstat.
#error "posix_spawn cannot close inherited descriptors here: macOS or glibc 2.34 needed"
#endif
    ok_ = ok_ && posix_spawnattr_setflags(&attributes_, flags) == 0;
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

}  // namespace

std::optional<std::vector<SystemInterface>> listSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<SystemInterface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    SystemInterface& interface =
        interfaceNamed(interfaces, interfaceNameOf(entry->ifa_name), entry->ifa_flags);
    if (entry->ifa_addr == nullptr) continue;
    interface.addresses.push_back(ipFromSockaddr(entry->ifa_addr));
  }
  freeifaddrs(list);
  return interfaces;
}

std::optional<IPAddress> localAddressToward(const IPAddress& destination, std::uint16_t port) {
  sockaddr_storage remote{};
  socklen_t remoteLength = socketAddressFor(destination, port, remote);

  UniqueFd socketFd(socket(remote.ss_family, SOCK_DGRAM, 0));
  if (!socketFd.valid()) return std::nullopt;
  if (!setCloseOnExec(socketFd.get())) return std::nullopt;
  if (connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    return std::nullopt;
  }
  return ipFromSockaddr(reinterpret_cast<const sockaddr*>(&local));
}

std::optional<std::string> readResolverFile() { return readWholeFile("/etc/resolv.conf"); }

std::optional<std::string> readWholeFile(const char* path) {
  UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string content;
  while (true) {
    ReadState state = readAvailable(file.get(), &content);
    if (state == ReadState::kError) return std::nullopt;
    if (state == ReadState::kEnd) return content;
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> captureProgramOutput(const std::string& programPath,
                                                const std::vector<std::string>& arguments) {
  std::optional<Pipe> stdoutPipe = openPipe();
  if (!stdoutPipe) return std::nullopt;
  std::optional<Pipe> stderrPipe = openPipe();
  if (!stderrPipe) return std::nullopt;

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawnError = -1;
  {
    SpawnSettings settings(stdoutPipe->writeEnd.get(), stderrPipe->writeEnd.get());
    if (!settings.ok()) return std::nullopt;
    spawnError = posix_spawn(&pid, programPath.c_str(), settings.actions(), settings.attributes(),
                             argv.data(), environ);
  }
  // Only the child may hold the write ends, or the reads below never end.
  stdoutPipe->writeEnd.reset();
  stderrPipe->writeEnd.reset();
  if (spawnError != 0) return std::nullopt;

  std::string output;
  bool drained = drainOutput(stdoutPipe->readEnd.get(), stderrPipe->readEnd.get(), output);
  // Closing the read ends first lets a child that still writes end on SIGPIPE
  // (its disposition is the default one, see SpawnSettings).
  stdoutPipe->readEnd.reset();
  stderrPipe->readEnd.reset();
  std::optional<int> status = waitForExit(pid);
  if (!drained || !status) return std::nullopt;
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return output;
}

}  // namespace netcheck
