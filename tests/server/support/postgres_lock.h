#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>

namespace netcheck::testing {

// A session of the test's own that opens a transaction, takes a table lock
// with `lockSql` (e.g. "LOCK TABLE records IN ACCESS EXCLUSIVE MODE") and
// holds it until it goes, so that the server's writer or readers stall
// behind it. A connection or statement that fails is a test failure.
class PostgresLock {
 public:
  PostgresLock(const std::string& url, const char* lockSql);
  ~PostgresLock();
  PostgresLock(const PostgresLock&) = delete;
  PostgresLock& operator=(const PostgresLock&) = delete;

  // Waits until at least `sessions` other sessions wait behind this one's
  // lock; false when `limit` passes first.
  bool waitForBlocked(int sessions, std::chrono::milliseconds limit);

 private:
  PGconn* connection_;
};

}  // namespace netcheck::testing
