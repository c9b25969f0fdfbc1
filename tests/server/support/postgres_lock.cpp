/*
 * Holds a table lock from a separate libpq session so that tests can stall the server behind it.
 * The constructor opens a transaction and runs the lock statement. The destructor rolls back,
 * which releases the lock, and then closes the connection.
 */
#include "postgres_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace netcheck::testing {

PostgresLock::PostgresLock(const std::string& url, const char* lockSql)
    : connection_(PQconnectdb(url.c_str())) {
  EXPECT_EQ(PQstatus(connection_), CONNECTION_OK) << PQerrorMessage(connection_);
  // BEGIN comes first so that the lock lasts until the ROLLBACK in the destructor rather than
  // ending with its own statement.
  for (const char* sql : {"BEGIN", lockSql}) {
    PGresult* result = PQexec(connection_, sql);
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection_);
    PQclear(result);
  }
}

PostgresLock::~PostgresLock() {
  PQclear(PQexec(connection_, "ROLLBACK"));
  PQfinish(connection_);
}

bool PostgresLock::waitForBlocked(int sessions, std::chrono::milliseconds limit) {
  // pg_locks is read afresh by each statement (pg_stat_activity would stay
  // as this transaction first saw it).
  const char* sql =
      "SELECT count(DISTINCT pid) FROM pg_locks"
      " WHERE NOT granted AND $1::int = ANY(pg_blocking_pids(pid))";
  std::string self = std::to_string(PQbackendPID(connection_));
  const char* values[] = {self.c_str()};
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms. The query runs before the deadline is checked, so a zero limit still gets
  // one look, and a failed query ends the wait with false at once.
  for (;;) {
    PGresult* result = PQexecParams(connection_, sql, 1, nullptr, values, nullptr, nullptr, 0);
    bool read = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
    int blocked = read ? std::atoi(PQgetvalue(result, 0, 0)) : -1;
    EXPECT_TRUE(read) << PQerrorMessage(connection_);
    PQclear(result);
    if (blocked >= sessions) return true;
    if (!read || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace netcheck::testing
