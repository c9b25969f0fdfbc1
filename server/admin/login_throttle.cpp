#include "admin/login_throttle.h"

#include <algorithm>

namespace netcheck::server {
namespace {

// Beyond this many addresses the old ones are swept on the next failure, so
// a flood of addresses cannot grow the table without bound.
constexpr std::size_t kSweepAbove = 10000;

}  // namespace

std::int64_t LoginThrottle::secondsLocked(const std::string& address, std::int64_t now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return 0;
  return std::max<std::int64_t>(0, it->second.lockedUntil - now);
}

void LoginThrottle::recordFailure(const std::string& address, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (entries_.size() > kSweepAbove) forgetOld(now);
  Entry& entry = entries_[address];
  if (entry.failures > 0 && now - entry.lastFailure > kForgetSeconds) entry = Entry{};
  entry.failures += 1;
  entry.lastFailure = now;
  int over = entry.failures - kFailuresBeforeLock + 1;
  if (over <= 0) return;
  std::int64_t seconds = kFirstLockSeconds;
  for (int i = 1; i < over && seconds < kLongestLockSeconds; ++i) seconds *= 2;
  entry.lockedUntil = now + std::min(seconds, kLongestLockSeconds);
}

void LoginThrottle::recordSuccess(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

void LoginThrottle::forgetOld(std::int64_t now) {
  std::erase_if(entries_, [now](const auto& item) {
    const Entry& entry = item.second;
    return entry.lockedUntil <= now && now - entry.lastFailure > kForgetSeconds;
  });
  // Still too many (a flood inside the hour): drop those not locked now.
  if (entries_.size() > kSweepAbove) {
    std::erase_if(entries_, [now](const auto& item) { return item.second.lockedUntil <= now; });
  }
}

}  // namespace netcheck::server
