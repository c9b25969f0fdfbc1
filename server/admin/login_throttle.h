#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/ip_address.h"
#include "util/limiter_table.h"

namespace netcheck::server {

// Slows password guessing per client (an IPv4 address, an IPv6 /64): every
// attempt counts when it arrives, before its password is checked; the
// kFailuresBeforeLock-th locks the client out for kFirstLockSeconds, each
// further one for twice as long as the last, up to a ceiling; a success
// forgets the client. Never by user name, which would let anyone lock the
// operators out. Kept in memory, per instance, in a table of `tableSize`
// clients that forgets the least recently used when full.
class LoginThrottle {
 public:
  static constexpr int kFailuresBeforeLock = 5;
  static constexpr std::int64_t kFirstLockSeconds = 30;
  static constexpr std::int64_t kLongestLockSeconds = 15 * 60;
  // A client with no attempt for this long starts afresh.
  static constexpr std::int64_t kForgetSeconds = 60 * 60;
  static constexpr std::size_t kDefaultTableSize = 10'000;

  explicit LoginThrottle(std::size_t tableSize = kDefaultTableSize);

  // Seconds the client must still wait before trying again, 0 when it may.
  std::int64_t secondsLocked(const IPAddress& client, std::int64_t now);
  // Counts an attempt that has just arrived, unless the client is locked
  // out: returns the seconds it must wait then (the attempt is refused and
  // not counted), else 0.
  std::int64_t admit(const IPAddress& client, std::int64_t now);
  void recordSuccess(const IPAddress& client);

  // Clients the table holds now.
  std::size_t size();

 private:
  struct Entry {
    int attempts = 0;
    std::int64_t lastAttempt = 0;
    std::int64_t lockedUntil = 0;
  };

  std::mutex mutex_;
  LimiterTable<Entry> entries_;
};

}  // namespace netcheck::server
