/*
 * Keeps per-client counters in a LimiterTable under one mutex. admit counts attempts and sets lock
 * times, secondsLocked only reads, and recordSuccess erases the client.
 */
#include "admin/login_throttle.h"

#include <algorithm>

namespace netcheck::server {
namespace {

// Least recently used clients looked at per call, to drop those forgotten.
constexpr std::size_t kExpirySteps = 2;

}  // namespace

LoginThrottle::LoginThrottle(std::size_t tableSize) : entries_(tableSize) {}

std::int64_t LoginThrottle::secondsLocked(const IPAddress& client, std::int64_t now) {
  std::lock_guard lock(mutex_);
  const Entry* entry = entries_.find(clientKeyOf(client));
  if (entry == nullptr) return 0;
  return std::max<std::int64_t>(0, entry->lockedUntil - now);
}

std::int64_t LoginThrottle::admit(const IPAddress& client, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Each call drops at most two least recently used entries, and only those that are unlocked and
  // idle longer than kForgetSeconds.
  entries_.expireOldest(kExpirySteps, [now](const Entry& entry) {
    return entry.lockedUntil <= now && now - entry.lastAttempt > kForgetSeconds;
  });
  bool fresh = false;
  Entry& entry = entries_.touch(clientKeyOf(client), fresh);
  if (entry.lockedUntil > now) return entry.lockedUntil - now;
  // A count whose last attempt is older than kForgetSeconds restarts from zero.
  if (entry.attempts > 0 && now - entry.lastAttempt > kForgetSeconds) entry = Entry{};
  entry.attempts += 1;
  entry.lastAttempt = now;
  // Worked example: attempts 1 to 4 give over ≤ 0 and no lock. The 5th locks for 30 s, the 6th for
  // 60 s, the 7th for 120 s, doubling until 960 is capped to 900.
  int over = entry.attempts - kFailuresBeforeLock + 1;
  if (over <= 0) return 0;
  std::int64_t seconds = kFirstLockSeconds;
  for (int i = 1; i < over && seconds < kLongestLockSeconds; ++i) seconds *= 2;
  entry.lockedUntil = now + std::min(seconds, kLongestLockSeconds);
  // The attempt that sets the lock is itself let through; only later ones are refused.
  return 0;
}

void LoginThrottle::recordSuccess(const IPAddress& client) {
  std::lock_guard lock(mutex_);
  entries_.erase(clientKeyOf(client));
}

std::size_t LoginThrottle::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace netcheck::server
