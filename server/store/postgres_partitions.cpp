#include "store/postgres_partitions.h"

#include <algorithm>
#include <map>
#include <regex>

namespace netcheck::server {
namespace {

// Schools lowered per transaction while a month retires.
constexpr int kRetiringSchools = 500;

// A month partition's name, as the schema makes it: records_YYYY_MM. Only
// such names, read from the catalog, are ever written into SQL text.
bool isMonthName(const std::string& name, std::string_view prefix) {
  static const std::regex kMonth("[0-9]{4}_[0-9]{2}");
  return name.size() == prefix.size() + 7 && name.compare(0, prefix.size(), prefix) == 0 &&
         std::regex_match(name.substr(prefix.size()), kMonth);
}

}  // namespace

const std::vector<PostgresStatement>& monthPartitionStatements() {
  static const std::vector<PostgresStatement> all = {
      // Any fixed number: the instances changing the partitions take it.
      {"lock_partitions", "SELECT pg_advisory_xact_lock(7406153620521)"},
      {"months_ahead",
       "SELECT records_month_partition(extract(epoch FROM date_trunc('month',"
       " to_timestamp($1::bigint) AT TIME ZONE 'UTC') + k * interval '1 month')::bigint)"
       " FROM generate_series(0, $2::integer) k"},
      // Attached months whose end (the first second of the next month) is
      // at or before the cutoff.
      {"expired_months",
       "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
       " WHERE i.inhparent = 'records'::regclass AND c.relname ~ '^records_[0-9]{4}_[0-9]{2}$'"
       " AND extract(epoch FROM to_date(substr(c.relname, 9), 'YYYY_MM')"
       " + interval '1 month')::bigint <= $1 ORDER BY c.relname"},
      {"retiring_months", "SELECT name FROM retiring_months ORDER BY name"},
      {"note_retiring", "INSERT INTO retiring_months (name) VALUES ($1)"},
      {"retiring_done_through", "SELECT done_through FROM retiring_months WHERE name = $1"},
      {"retiring_schools", "SELECT * FROM retiring_month_schools($1, $2, $3)"},
      {"note_retired", "UPDATE retiring_months SET done_through = $2 WHERE name = $1"},
      {"forget_retiring", "DELETE FROM retiring_months WHERE name = $1"},
  };
  return all;
}

void makeMonthPartitions(PostgresConnection& c, std::int64_t now) {
  c.execute("BEGIN");
  try {
    c.execute(std::string("SET LOCAL lock_timeout = '") + std::string(kPartitionLockTimeout) + "'");
    c.run("lock_partitions", {});
    c.run("months_ahead", {std::to_string(now), std::to_string(kMonthsAhead)});
    c.execute("COMMIT");
  } catch (const PostgresError&) {
    if (c.usable()) c.execute("ROLLBACK");
    throw;
  }
}

std::vector<std::string> detachExpiredMonths(PostgresConnection& c, std::int64_t cutoff,
                                             bool& complete) {
  complete = true;
  PostgresResult expired = c.run("expired_months", {std::to_string(cutoff)});
  for (int row = 0; row < expired.rows(); ++row) {
    std::string month = expired.text(row, 0);
    if (!isMonthName(month, "records_")) continue;
    std::string retired = "retired_" + month;
    // DETACH holds the parent's lock only for the catalog change; the
    // lock's wait is bounded, so that writers queued behind it never wait
    // long. A month not had this time is tried again at the next round.
    c.execute("BEGIN");
    try {
      c.execute(std::string("SET LOCAL lock_timeout = '") + std::string(kPartitionLockTimeout) +
                "'");
      c.run("lock_partitions", {});
      c.execute("ALTER TABLE records DETACH PARTITION " + month);
      c.execute("ALTER TABLE " + month + " RENAME TO " + retired);
      c.run("note_retiring", {retired});
      c.execute("COMMIT");
    } catch (const PostgresError& error) {
      if (c.usable()) c.execute("ROLLBACK");
      if (error.sqlState != "55P03") throw;  // lock_not_available
      complete = false;
      break;
    }
  }
  std::vector<std::string> retiring;
  PostgresResult rows = c.run("retiring_months", {});
  for (int row = 0; row < rows.rows(); ++row) {
    std::string month = rows.text(row, 0);
    if (!isMonthName(month, "retired_records_")) continue;
    // Each chunk finds its schools by this index; none but retention
    // reads the table any more.
    c.execute("CREATE INDEX IF NOT EXISTS " + month + "_by_school ON " + month + " (school_id)");
    retiring.push_back(std::move(month));
  }
  return retiring;
}

RetiringChunk nextRetiringChunk(PostgresConnection& c, const std::string& month) {
  RetiringChunk chunk;
  PostgresResult done = c.run("retiring_done_through", {month});
  std::int64_t after = done.rows() > 0 ? done.integer(0, 0) : 0;
  PostgresResult rows =
      c.run("retiring_schools", {month, std::to_string(after), std::to_string(kRetiringSchools)});
  std::map<std::int64_t, std::string> keys;
  for (int row = 0; row < rows.rows(); ++row) {
    std::int64_t schoolId = rows.integer(row, 0);
    std::int64_t records = rows.integer(row, 5);
    chunk.tally.addAlike(records, schoolId, rows.text(row, 2), rows.text(row, 3),
                         rows.text(row, 4));
    keys.try_emplace(schoolId, rows.text(row, 1));
    chunk.last = std::max(chunk.last, schoolId);
    chunk.records += records;
  }
  // The schools in the writer's order, by key, not by id.
  for (auto& [schoolId, key] : keys) chunk.byKey.emplace_back(std::move(key), schoolId);
  std::sort(chunk.byKey.begin(), chunk.byKey.end());
  return chunk;
}

void noteRetired(PostgresConnection& c, const std::string& month, std::int64_t last) {
  c.run("note_retired", {month, std::to_string(last)});
}

void dropRetired(PostgresConnection& c, const std::string& month) {
  if (!isMonthName(month, "retired_records_")) return;
  c.execute("BEGIN");
  try {
    c.execute("DROP TABLE IF EXISTS " + month);
    c.run("forget_retiring", {month});
    c.execute("COMMIT");
  } catch (const PostgresError&) {
    if (c.usable()) c.execute("ROLLBACK");
    throw;
  }
}

}  // namespace netcheck::server
