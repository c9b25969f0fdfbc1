#include "postgres_lock.h"

#include <gtest/gtest.h>

namespace netcheck::testing {

PostgresLock::PostgresLock(const std::string& url, const char* lockSql)
    : connection_(PQconnectdb(url.c_str())) {
  EXPECT_EQ(PQstatus(connection_), CONNECTION_OK) << PQerrorMessage(connection_);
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

}  // namespace netcheck::testing
