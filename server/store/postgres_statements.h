#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/postgres_connection.h"
#include "store/record_store.h"

namespace netcheck::server {

// What the parts of the PostgreSQL store share: the statements their
// connections prepare, and how they name numbers and failures.

inline constexpr std::string_view kPostgresBackend = "postgresql";

// The statements every service connection prepares when it opens: the
// writer's, each reader's and the maintainer's.
const std::vector<PostgresStatement>& postgresStatements();
// The one statement of the sync thread's own connection ("flush_batches").
const std::vector<PostgresStatement>& postgresSyncStatements();
// The statement of a page of schools in `order`, with or without the keyset.
const char* postgresSchoolPage(SchoolOrder order, bool after);

// The record's id: the first parameter of "insert_record", set once reserved.
inline constexpr std::size_t kRecordIdParam = 0;

// How often a transaction that lost a deadlock or a serialization conflict
// with another instance is run, in all.
inline constexpr int kDeadlockRetries = 3;

// Whether PostgreSQL rolled the transaction back for losing a deadlock or a
// serialization conflict: nothing of it was kept, and it may run again.
inline bool lostToConcurrency(const PostgresError& error) {
  return error.sqlState == "40P01" || error.sqlState == "40001";
}

// A whole number as a statement's parameter.
inline std::string numberParam(std::int64_t value) { return std::to_string(value); }

}  // namespace netcheck::server
