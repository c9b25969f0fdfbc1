#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace netcheck::server {

// Slows password guessing per client address: the kFailuresBeforeLock-th
// failure locks the address out for kFirstLockSeconds, each further one for
// twice as long as the last, up to a ceiling. Kept in memory, per instance.
class LoginThrottle {
 public:
  static constexpr int kFailuresBeforeLock = 5;
  static constexpr std::int64_t kFirstLockSeconds = 30;
  static constexpr std::int64_t kLongestLockSeconds = 15 * 60;
  // An address with no failure for this long starts afresh.
  static constexpr std::int64_t kForgetSeconds = 60 * 60;

  // Seconds the address must still wait before trying again, 0 when it may.
  std::int64_t secondsLocked(const std::string& address, std::int64_t now);
  void recordFailure(const std::string& address, std::int64_t now);
  void recordSuccess(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    std::int64_t lastFailure = 0;
    std::int64_t lockedUntil = 0;
  };
  void forgetOld(std::int64_t now);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace netcheck::server
