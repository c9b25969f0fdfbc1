#include "store/postgres_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "migrations/migrations.h"
#include "rules/probe_dns.h"
#include "store/group_commit_writer.h"
#include "store/postgres_connection.h"
#include "store/postgres_partitions.h"
#include "store/reader_pool.h"
#include "store/retention.h"
#include "store/school_batch.h"
#include "store/region_coverage.h"
#include "store/region_sql.h"
#include "store/school_queries.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"
#include "store/stored_rows.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kBackend = "postgresql";
constexpr int kDeadlockRetries = 3;
// How long the writer tries to learn the outcome of a batch whose COMMIT
// went unanswered, reconnecting meanwhile; past it, the batch is refused.
constexpr auto kResolveFor = std::chrono::seconds(10);
constexpr auto kReconnectPause = std::chrono::milliseconds(250);
// A batch's marker is kept a day: a retry comes within seconds, and a day
// leaves room for instances whose clocks differ.
constexpr std::int64_t kMarkerSeconds = 86400;
constexpr std::int64_t kMarkerSweepSeconds = 3600;
// Any fixed number: every instance takes this lock to migrate.
constexpr std::string_view kMigrationLock = "SELECT pg_advisory_xact_lock(7406153620519)";

// "$F, $F+1, ..." for `count` parameters from `first` on.
std::string params(std::size_t first, std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ", ";
    list += "$" + std::to_string(first + i);
  }
  return list;
}
// The upsert's parameters: $1 key, $2 spelling, $3 records, $4 last seen,
// the count columns from $5, then the latest verdict, the window's start
// and the four notify columns.
constexpr std::size_t kCountsParam = 5;
constexpr std::size_t kVerdictParam = kCountsParam + kCountColumnCount;
// The record's id, the first parameter of its insert.
constexpr std::size_t kIdParam = 0;

// The filters are $1 to $4, the page's limit and offset $5 and $6, the
// account's scope $7 and $8, the 地市 / 区县 filter $9 and $10, the keyset's
// school $11.
const SchoolSqlDialect kSchoolSql = {
    "$1::text",  "$2::text",  "$3::text",  "$4::text",   "$5",
    "$6",        "$11::bigint", "$7::text", "$8::text",  "$9::text",
    "$10::text", "strpos({h}, {n}) > 0",   "school_key COLLATE \"C\""};
// The totals have no page: the filters, then the scope $5 and $6 and the
// region $7 and $8.
const SchoolSqlDialect kTotalsSql = {
    "$1::text", "$2::text", "$3::text", "$4::text", "", "", "", "$5::text", "$6::text",
    "$7::text", "$8::text", "strpos({h}, {n}) > 0", "school_key COLLATE \"C\""};
// The scope $1 and $2, the region $3 and $4, the keyset's code $5 and the limit $6.
const RegionSqlDialect kRegionSql = {"$1::text", "$2::text", "$3::text",
                                     "$4::text", "$5::text", "$6",
                                     " COLLATE \"C\""};

// A record's school, or a school, inside the scope of parameters $N and $N+1.
std::string recordInScope(int first) {
  return rowInRegionSql("$" + std::to_string(first) + "::text",
                        "$" + std::to_string(first + 1) + "::text", "school_id");
}
std::string schoolInScope(int first) {
  return schoolInRegionSql("$" + std::to_string(first) + "::text",
                           "$" + std::to_string(first + 1) + "::text");
}

// The statement of a page in `order` (kSchoolOrders' order), with or
// without the keyset.
const char* schoolPageName(SchoolOrder order, bool after) {
  static const char* const kNames[] = {
      "schools_last_seen", "schools_last_seen_after", "schools_trouble", "schools_trouble_after",
      "schools_name",      "schools_name_after",      "schools_records", "schools_records_after"};
  return kNames[static_cast<std::size_t>(order) * 2 + (after ? 1 : 0)];
}

// The sync's one statement. The message it writes into the WAL gives its
// implicit transaction an id and a record of its own, so that it commits
// with a commit record and, as the session's synchronous_commit says (on, or
// the store refuses to serve), returns only once the WAL is flushed up to
// that record, and so past every batch committed before it. (A transaction
// that only takes an id, pg_current_xact_id(), writes no record before its
// commit and commits without waiting for the flush.) The batch markers it
// reads are then durable; the marker of a batch that it does not find was
// lost with a crash of the server before the WAL reached the disk, and the
// batch with it. With logical decoding, the message reaches decoders that
// ask for messages, under the prefix "netcheck-server". The writer's
// connection prepares it too, for when the sync connection cannot be had.
const PostgresStatement kFlushBatches = {
    "flush_batches",
    "SELECT pg_logical_emit_message(true, 'netcheck-server', 'sync'),"
    " array(SELECT batch_id FROM committed_batches WHERE batch_id = ANY ($1::text[]))"};

const std::vector<PostgresStatement>& syncStatements() {
  static const std::vector<PostgresStatement> all = {kFlushBatches};
  return all;
}

const std::vector<PostgresStatement>& statements() {
  static const std::vector<PostgresStatement> all = [] {
    std::vector<PostgresStatement> statements = {
        {"ping", "SELECT 1"},
        {"count_schools", "SELECT count(*) FROM schools"},
        // Each read of records ends with the scope's two parameters.
        {"records_all", recordSelect("WHERE id < $1 AND " + recordInScope(3) +
                                     " ORDER BY id DESC LIMIT $2")},
        {"records_by_school", recordSelect("WHERE school_key = $3 AND id < $1 AND " +
                                           recordInScope(4) + " ORDER BY id DESC LIMIT $2")},
        {"records_by_verdict", recordSelect("WHERE verdict = $3 AND id < $1 AND " +
                                            recordInScope(4) + " ORDER BY id DESC LIMIT $2")},
        {"records_by_school_and_verdict",
         recordSelect("WHERE school_key = $3 AND verdict = $4 AND id < $1 AND " +
                      recordInScope(5) + " ORDER BY id DESC LIMIT $2")},
        {"record_by_id", recordSelect("WHERE id = $1 AND " + recordInScope(2))},
        {"records_after",
         recordSelect("WHERE id > $1 AND " + recordInScope(3) + " ORDER BY id LIMIT $2")},
        {"school", schoolSelect("WHERE id = $1 AND " + schoolInScope(2))},
        {"admin_hash", "SELECT password_hash FROM admins WHERE name = $1"},
        {"api_token",
         "SELECT name, hash, coalesce(scope, '') FROM api_tokens WHERE token_id = $1"},
        // The scope is read with every request, so that a changed one holds
        // at once; a session whose administrator is gone is none.
        {"session",
         "SELECT s.user_name, s.csrf_token, s.expires_at, coalesce(a.scope, '')"
         " FROM sessions s JOIN admins a ON a.name = s.user_name"
         " WHERE s.id_hash = $1 AND s.expires_at > $2"},
        {"regions_by_city", regionCoverageSql(kRegionSql, false)},
        {"regions_by_district", regionCoverageSql(kRegionSql, true)},
        {"never_seen", neverSeenSql(kRegionSql)},
        {"region_list", regionListSql(RegionSqlDialect{"$1::text", "$2::text", "", "", "", "",
                                                       " COLLATE \"C\""})},
        // A batch updates each school's summary row once, then inserts its
        // records; both find the school by its key.
        {"upsert_school",
         "INSERT INTO schools (school_key, school, records, last_seen, " + countColumnList("{c}") +
             ", latest_verdict, recent_from, " + verdictColumnList("recent_{v}") + ", " +
             std::string(kNotifyColumns) + ") VALUES ($1, $2, $3, $4, " +
             params(kCountsParam, kCountColumnCount) + ", " + params(kVerdictParam, 2) + ", " +
             params(kCountsParam, kVerdictColumnCount) + ", " + params(kVerdictParam + 2, 4) +
             ") ON CONFLICT (school_key) DO UPDATE SET school = excluded.school,"
             " records = schools.records + excluded.records,"
             " last_seen = greatest(schools.last_seen, excluded.last_seen),"
             " latest_verdict = CASE WHEN excluded.last_seen >= schools.last_seen"
             " THEN excluded.latest_verdict ELSE schools.latest_verdict END, " +
             countColumnList("{c} = schools.{c} + excluded.{c}") + ", " +
             verdictColumnList("recent_{v} = schools.recent_{v} + excluded.{c}") + ", " +
             std::string(kNotifyUpdate)},
        {"upsert_day",
         "INSERT INTO school_days (school_id, day, " + verdictColumnList("{c}") +
             ") SELECT id, $2, " + params(3, kVerdictColumnCount) +
             " FROM schools WHERE school_key = $1 ON CONFLICT (school_id, day) DO UPDATE SET " +
             verdictColumnList("{c} = school_days.{c} + excluded.{c}")},
        {"insert_record",
         "INSERT INTO records (id, received_at, peer_ip, school, local_ip, public_ip,"
         " configured_dns, interfaces_info, routes, outbound_if, c4_result, school_id,"
         " school_key, dns_carriers, public_carrier, verdict, ip_mismatch, probe_dns)"
         " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11,"
         " (SELECT id FROM schools WHERE school_key = $12), $12, $13, $14, $15, $16, $17)"},
        // Any fixed number: the instances moving the window take this lock.
        {"lock_recent_window", "SELECT pg_advisory_xact_lock(7406153620520)"},
        {"drop_days_from_recent", dropDaysFromRecentSql("$1")},
        {"drop_old_days", "DELETE FROM school_days WHERE day < $1"},
        {"school_history",
         "SELECT received_at, verdict, probe_dns, public_carrier, dns_carriers,"
         " CASE WHEN probe_dns = '' THEN interfaces_info ELSE '' END,"
         " CASE WHEN probe_dns = '' THEN outbound_if ELSE '' END FROM records"
         " WHERE school_key = (SELECT school_key FROM schools WHERE id = $1 AND " +
             schoolInScope(4) + ")"
         " AND received_at >= $2 ORDER BY id DESC LIMIT $3"},
        // Ids for a batch, taken before it is sent: a retry of the batch then
        // inserts the same ids, and its answers are known without reading back.
        // Like the batch, it does not wait for the WAL flush (the batch's own
        // flush covers it); after a crash the sequence may therefore hand out
        // again ids that only lost batches had.
        {"reserve_ids",
         "SELECT nextval(pg_get_serial_sequence('records', 'id')) FROM generate_series(1, $1)"
         " WHERE set_config('synchronous_commit', 'off', true) IS NOT NULL"},
        {"mark_batch",
         "INSERT INTO committed_batches (batch_id, committed_at, first_id) VALUES ($1, $2, $3)"},
        {"batch_first_id", "SELECT first_id FROM committed_batches WHERE batch_id = $1"},
        // A batch's COMMIT returns without waiting for the WAL flush; the
        // writer's sync connection makes it durable before anyone is answered.
        {"commit_async", "SELECT set_config('synchronous_commit', 'off', true)"},
        {"drop_old_batches", "DELETE FROM committed_batches WHERE committed_at < $1"},
        {"old_records",
         "SELECT id, school_id, verdict, public_carrier, dns_carriers, school_key FROM records"
         " WHERE received_at < $1 ORDER BY received_at, id LIMIT $2 FOR UPDATE"},
        {"delete_records", "DELETE FROM records WHERE id = ANY ($1::bigint[])"},
        {"lower_school", "UPDATE schools SET records = records - $2, " +
                             [] {
                               std::string list;
                               for (std::size_t i = 0; i < kCountColumnCount; ++i) {
                                 std::string column(kCountColumns[i].column);
                                 if (i > 0) list += ", ";
                                 list += column + " = " + column + " - $" + std::to_string(3 + i);
                               }
                               return list;
                             }() +
                             " WHERE id = $1"},
        {"drop_empty_school", "DELETE FROM schools WHERE id = $1 AND records <= 0"},
        // $3 the scope, $4 whether an existing name keeps its own.
        {"set_admin",
         "INSERT INTO admins (name, password_hash, scope) VALUES ($1, $2, $3)"
         " ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash,"
         " scope = CASE WHEN $4::boolean THEN admins.scope ELSE excluded.scope END"},
        {"add_token",
         "INSERT INTO api_tokens (token_id, name, hash, created_at, scope)"
         " VALUES ($1, $2, $3, $4, $5)"},
        {"admins",
         "SELECT name, (SELECT count(*) FROM sessions WHERE user_name = admins.name"
         " AND expires_at > $1), coalesce(scope, '') FROM admins ORDER BY name"},
        {"api_tokens",
         "SELECT token_id, name, created_at, coalesce(last_used, -1), coalesce(scope, '')"
         " FROM api_tokens ORDER BY created_at, token_id"},
        {"remove_admin",
         "WITH s AS (DELETE FROM sessions WHERE user_name = $1 RETURNING 1),"
         " a AS (DELETE FROM admins WHERE name = $1 RETURNING 1)"
         " SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM s)"},
        {"drop_token", "DELETE FROM api_tokens WHERE token_id = $1 RETURNING 1"},
        {"note_token_use",
         "UPDATE api_tokens SET last_used = $2 WHERE token_id = $1"
         " AND (last_used IS NULL OR last_used <= $2 - 60)"},
        {"drop_expired_sessions", "DELETE FROM sessions WHERE expires_at <= $1"},
        {"add_session",
         "INSERT INTO sessions (id_hash, user_name, csrf_token, expires_at)"
         " VALUES ($1, $2, $3, $4) ON CONFLICT (id_hash) DO UPDATE SET"
         " user_name = excluded.user_name, csrf_token = excluded.csrf_token,"
         " expires_at = excluded.expires_at"},
        {"drop_session", "DELETE FROM sessions WHERE id_hash = $1"},
        // Notifications go with the records of their time, but never one
        // still to be sent.
        {"drop_old_notifications",
         "DELETE FROM notifications WHERE created_at < $1 AND state <> 'waiting'"},
    };
    for (const PostgresStatement& statement : monthPartitionStatements()) {
      statements.push_back(statement);
    }
    for (SchoolOrder order : kSchoolOrders) {
      for (bool after : {false, true}) {
        statements.push_back(
            {schoolPageName(order, after), schoolPageSql(kSchoolSql, order, after)});
      }
    }
    statements.push_back({"school_totals", schoolTotalsSql(kTotalsSql)});
    statements.push_back({"kept_totals", keptTotalsSql(kSchoolSql)});
    statements.push_back(kFlushBatches);
    return statements;
  }();
  return all;
}

// The elements of an array of this program's batch ids (hexadecimal, so
// written without quotes) as PostgreSQL writes it: "{a1,b2}".
std::vector<std::string> parseBatchIds(std::string_view text) {
  std::vector<std::string> ids;
  if (text.size() < 2) return ids;
  text = text.substr(1, text.size() - 2);
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    ids.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return ids;
}

std::string number(std::int64_t value) { return std::to_string(value); }

// NULL for the whole province, as the accounts' scope column keeps it.
PostgresParam storedText(const RegionScope& scope) {
  if (scope.wholeProvince()) return std::nullopt;
  return scopeText(scope);
}

// Appends a scope's (or a region's) two parameters.
void addScope(std::vector<PostgresParam>& params, const RegionScope& scope) {
  params.push_back(scope.city);
  params.push_back(scope.district);
}

// One row of a result.
class PostgresRow final : public StoredRow {
 public:
  PostgresRow(const PostgresResult& rows, int row) : rows_(rows), row_(row) {}
  std::string text(int column) const override { return rows_.text(row_, column); }
  std::int64_t integer(int column) const override { return rows_.integer(row_, column); }
  bool boolean(int column) const override { return rows_.boolean(row_, column); }

 private:
  const PostgresResult& rows_;
  int row_;
};

StoredRecord readRecord(const PostgresResult& rows, int row) {
  return server::readRecord(PostgresRow(rows, row));
}

std::vector<StoredRecord> readRecords(const PostgresResult& rows) {
  std::vector<StoredRecord> records;
  records.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) records.push_back(readRecord(rows, row));
  return records;
}

SchoolSummary readSchool(const PostgresResult& rows, int row) {
  return server::readSchool(PostgresRow(rows, row));
}

bool holdsNul(const RecordToStore& r) {
  const ClientData& d = r.data;
  for (const std::string* text :
       {&r.peerIP, &d.School, &d.LocalIP, &d.PublicIP, &d.ConfiguredDNS, &d.InterfacesInfo,
        &d.Routes, &d.OutboundIF, &d.C4Result, &r.derived.schoolKey}) {
    if (text->find('\0') != std::string::npos) return true;
  }
  return false;
}

// Creates the schema or brings it up to date. Instances that start together
// queue on one advisory lock; the first applies the steps, the others find
// them applied.
void migrate(const std::string& url) {
  PostgresConnection connection(url, {}, PostgresRole::kMigration);
  connection.execute("BEGIN");
  try {
    connection.execute(kMigrationLock);
    connection.execute("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
    connection.execute(
        "PREPARE netcheck_version AS SELECT coalesce(max(version), 0) FROM"
        " schema_version");
    PostgresResult found = connection.run("netcheck_version", {});
    std::int64_t version = found.integer(0, 0);
    std::span<const std::string_view> steps = postgresMigrations();
    if (version > static_cast<std::int64_t>(steps.size())) {
      throw PostgresError("the database has schema version " + std::to_string(version) +
                              ", newer than this program's " + std::to_string(steps.size()),
                          "", false);
    }
    connection.execute(
        "PREPARE netcheck_record_version (integer) AS"
        " INSERT INTO schema_version (version) VALUES ($1)");
    for (std::size_t next = static_cast<std::size_t>(version); next < steps.size(); ++next) {
      connection.execute(steps[next]);
      connection.run("netcheck_record_version", {std::to_string(next + 1)});
    }
    connection.execute("COMMIT");
  } catch (const PostgresError&) {
    if (connection.usable()) connection.execute("ROLLBACK");
    throw;
  }
}

// Runs `work` in a transaction, again when it lost a deadlock with another
// instance (PostgreSQL rolled it back; nothing of it was kept).
template <typename Work>
auto inTransaction(PostgresConnection& c, Work work) {
  for (int attempt = 1;; ++attempt) {
    try {
      c.execute("BEGIN");
      auto result = work();
      c.execute("COMMIT");
      return result;
    } catch (const PostgresError& error) {
      if (c.usable()) c.execute("ROLLBACK");
      bool retry = error.sqlState == "40P01" || error.sqlState == "40001";
      if (!retry || attempt >= kDeadlockRetries) throw;
    }
  }
}

class PostgresStore final : public RecordStore {
 public:
  PostgresStore(std::string url, const StoreOptions& options)
      : url_(std::move(url)),
        recentDays_(options.recentDays),
        clock_(options.clock),
        outbox_(makePostgresOutbox(url_)),
        writerConnection_(std::make_unique<PostgresConnection>(url_, statements())),
        readers_([this] { return openReader(); },
                 [](PostgresConnection& c) { return c.stillOpen(); }),
        faults_(options.faults),
        writer_(
            kBackend, options,
            [this](const std::vector<PendingRecord>& batch) { return commit(batch); },
            [this] { return reconnectWriter(); }, [this] { return checkWriter(); },
            GroupCommitWriter::SyncEach(
                [this](const std::vector<const std::vector<std::int64_t>*>& batches) {
                  return makeDurable(batches);
                })) {}

  ~PostgresStore() override { writer_.close(); }

  // The months ahead are made at once, so that the first records have
  // their partition.
  void start() { makeMonthsAheadIfNeeded(); }

  // A reader plans each statement for its parameters: absent filters then
  // drop out of the plan, and a deep page of the overview walks only its
  // order's index (a plan made once for any parameters reads every school
  // it skips).
  std::unique_ptr<PostgresConnection> openReader() {
    auto reader = std::make_unique<PostgresConnection>(url_, statements());
    reader->execute("SET plan_cache_mode = force_custom_plan");
    return reader;
  }

  void storeRecord(RecordToStore record,
                   std::function<void(std::optional<std::int64_t>)> done) override {
    // PostgreSQL's text holds no NUL character.
    if (holdsNul(record)) {
      logStoreError(kBackend, "a record holding a NUL character was refused");
      done(std::nullopt);
      return;
    }
    writer_.submit(std::move(record), std::move(done));
  }

  void close() override { writer_.close(); }

  NotificationOutbox* outbox() override { return outbox_.get(); }
  std::size_t queuedRecords() const override { return writer_.queued(); }
  std::size_t queueCapacity() const override { return writer_.capacity(); }

  bool healthy() override { return writer_.healthy(); }

  std::vector<StoredRecord> records(const RecordQuery& query) override {
    return withReaderOrThrow<std::vector<StoredRecord>>([&](PostgresConnection& c) {
      std::vector<PostgresParam> params = {
          number(query.before.value_or(std::numeric_limits<std::int64_t>::max())),
          number(clampLimit(query.limit))};
      const char* statement = "records_all";
      if (query.schoolKey && query.verdict) {
        statement = "records_by_school_and_verdict";
        params.push_back(*query.schoolKey);
        params.push_back(*query.verdict);
      } else if (query.schoolKey) {
        statement = "records_by_school";
        params.push_back(*query.schoolKey);
      } else if (query.verdict) {
        statement = "records_by_verdict";
        params.push_back(*query.verdict);
      }
      addScope(params, query.scope);
      return readRecords(c.run(statement, params));
    });
  }

  std::optional<StoredRecord> record(std::int64_t id, const RegionScope& scope) override {
    return withReader(std::optional<StoredRecord>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("record_by_id", {number(id), scope.city, scope.district});
      if (rows.rows() == 0) return std::optional<StoredRecord>{};
      return std::optional<StoredRecord>(readRecord(rows, 0));
    });
  }

  std::optional<std::vector<StoredRecord>> recordsAfter(std::int64_t afterId, int limit,
                                                        const RegionScope& scope) override {
    using Page = std::optional<std::vector<StoredRecord>>;
    return withReader(Page{}, [&](PostgresConnection& c) {
      return Page(readRecords(c.run("records_after", {number(afterId), number(clampLimit(limit)),
                                                      scope.city, scope.district})));
    });
  }

  std::vector<SchoolSummary> schools(const SchoolQuery& query) override {
    moveRecentWindowIfNeeded();
    return withReaderOrThrow<std::vector<SchoolSummary>>([&](PostgresConnection& c) {
      std::vector<PostgresParam> params = {query.verdict, query.carrier, query.search,
                                           query.latestVerdict,
                                           number(std::clamp(query.limit, 1, 10001)),
                                           number(std::max<std::int64_t>(query.offset, 0))};
      addScope(params, query.scope);
      addScope(params, query.region);
      if (query.after) params.push_back(number(*query.after));
      PostgresResult rows = c.run(schoolPageName(query.order, query.after.has_value()), params);
      std::vector<SchoolSummary> found;
      found.reserve(static_cast<std::size_t>(rows.rows()));
      for (int row = 0; row < rows.rows(); ++row) found.push_back(readSchool(rows, row));
      return found;
    });
  }

  std::optional<SchoolTotals> schoolTotals(const SchoolQuery& query) override {
    moveRecentWindowIfNeeded();
    return withReader(std::optional<SchoolTotals>{}, [&](PostgresConnection& c) {
      // A search walks the schools it matches; the filters alone read the
      // totals the database keeps.
      // A latest verdict walks them too.
      std::vector<PostgresParam> walk = {query.verdict, query.carrier, query.search,
                                         query.latestVerdict};
      addScope(walk, query.scope);
      addScope(walk, query.region);
      PostgresResult rows = totalsWalkSchools(query)
                                ? c.run("school_totals", walk)
                                : c.run("kept_totals", {query.verdict, query.carrier});
      SchoolTotals found;
      for (int row = 0; row < rows.rows(); ++row) addTotalsRow(found, PostgresRow(rows, row));
      return std::optional(std::move(found));
    });
  }

  bool moveRecentWindow() override { return moveRecentWindowIfNeeded(); }

  std::optional<std::int64_t> recountTotals() override {
    return withMaintainer(std::optional<std::int64_t>{}, [&](PostgresConnection& c) {
      return inTransaction(c, [&] {
        c.execute("LOCK TABLE schools IN SHARE ROW EXCLUSIVE MODE");
        c.execute("DELETE FROM school_totals");
        c.execute(recountTotalsSql());
        return std::optional<std::int64_t>(c.run("count_schools", {}).integer(0, 0));
      });
    });
  }

  std::optional<SchoolSummary> school(std::int64_t id, const RegionScope& scope) override {
    moveRecentWindowIfNeeded();
    return withReader(std::optional<SchoolSummary>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("school", {number(id), scope.city, scope.district});
      if (rows.rows() == 0) return std::optional<SchoolSummary>{};
      return std::optional<SchoolSummary>(readSchool(rows, 0));
    });
  }

  std::optional<std::vector<HistoryRecord>> schoolHistory(std::int64_t schoolId,
                                                          std::int64_t sinceUnixSeconds, int limit,
                                                          const RegionScope& scope) override {
    return withReader(std::optional<std::vector<HistoryRecord>>{}, [&](PostgresConnection& c) {
      PostgresResult rows =
          c.run("school_history", {number(schoolId), number(sinceUnixSeconds), number(limit),
                                   scope.city, scope.district});
      std::vector<HistoryRecord> found;
      for (int row = 0; row < rows.rows(); ++row) {
        HistoryRecord record{rows.integer(row, 0), rows.text(row, 1), rows.text(row, 2),
                             rows.text(row, 3), decodeCarriers(rows.text(row, 4))};
        if (record.probeDNS.empty()) {
          record.probeDNS = probeDNS(rows.text(row, 5), rows.text(row, 6));
        }
        found.push_back(std::move(record));
      }
      return std::optional(std::move(found));
    });
  }

  std::int64_t deleteRecordsBefore(std::int64_t cutoffUnixSeconds) override {
    makeMonthsAheadIfNeeded();
    std::int64_t retired = 0;
    if (!retireExpiredMonths(cutoffUnixSeconds, retired)) return retired;
    withMaintainer(false, [&](PostgresConnection& c) {
      c.run("drop_old_notifications", {number(cutoffUnixSeconds)});
      return true;
    });
    return retired + deleteInChunks([&] {
             return withMaintainer(std::optional<std::int64_t>{}, [&](PostgresConnection& c) {
               return inTransaction(c, [&] { return deleteChunk(c, cutoffUnixSeconds); });
             });
           });
  }

  bool setAdminPassword(const std::string& name, const std::string& passwordHash,
                        const std::optional<RegionScope>& scope) override {
    return withMaintainer(false, [&](PostgresConnection& c) {
      c.run("set_admin", {name, passwordHash, scope ? storedText(*scope) : std::nullopt,
                          scope ? "false" : "true"});
      return true;
    });
  }

  std::optional<std::vector<RegionCoverage>> regionCoverage(const RegionScope& scope,
                                                            const RegionScope& region) override {
    moveRecentWindowIfNeeded();
    using Rows = std::optional<std::vector<RegionCoverage>>;
    return withReader(Rows{}, [&](PostgresConnection& c) {
      std::vector<PostgresParam> params;
      addScope(params, scope);
      addScope(params, region);
      PostgresResult rows = c.run(region.city ? "regions_by_district" : "regions_by_city", params);
      std::vector<RegionCoverage> found;
      for (int row = 0; row < rows.rows(); ++row) {
        found.push_back(readCoverage(PostgresRow(rows, row)));
      }
      return Rows(std::move(found));
    });
  }

  std::optional<std::vector<RegisteredSchool>> neverSeenSchools(
      const NeverSeenQuery& query) override {
    using Rows = std::optional<std::vector<RegisteredSchool>>;
    return withReader(Rows{}, [&](PostgresConnection& c) {
      std::vector<PostgresParam> params;
      addScope(params, query.scope);
      addScope(params, query.region);
      params.push_back(query.afterCode);
      params.push_back(number(std::clamp(query.limit, 1, 10000)));
      PostgresResult rows = c.run("never_seen", params);
      std::vector<RegisteredSchool> found;
      for (int row = 0; row < rows.rows(); ++row) {
        found.push_back(readRegistered(PostgresRow(rows, row)));
      }
      return Rows(std::move(found));
    });
  }

  std::optional<std::vector<RegionScope>> regions(const RegionScope& scope) override {
    using Rows = std::optional<std::vector<RegionScope>>;
    return withReader(Rows{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("region_list", {scope.city, scope.district});
      std::vector<RegionScope> found;
      for (int row = 0; row < rows.rows(); ++row) {
        found.push_back(RegionScope{rows.text(row, 0), rows.text(row, 1)});
      }
      return Rows(std::move(found));
    });
  }

  std::optional<std::string> adminPasswordHash(const std::string& name) override {
    return withReader(std::optional<std::string>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("admin_hash", {name});
      if (rows.rows() == 0) return std::optional<std::string>{};
      return std::optional<std::string>(rows.text(0, 0));
    });
  }

  bool addApiToken(const std::string& tokenId, const ApiToken& token) override {
    return withMaintainer(false, [&](PostgresConnection& c) {
      c.run("add_token", {tokenId, token.name, token.hash, number(std::time(nullptr)),
                          storedText(token.scope)});
      return true;
    });
  }

  std::optional<std::vector<AdminAccount>> admins() override {
    return withReader(std::optional<std::vector<AdminAccount>>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("admins", {number(std::time(nullptr))});
      std::vector<AdminAccount> admins;
      for (int row = 0; row < rows.rows(); ++row) {
        admins.push_back({rows.text(row, 0), rows.integer(row, 1), storedScope(rows.text(row, 2))});
      }
      return std::optional(std::move(admins));
    });
  }

  std::optional<std::int64_t> removeAdmin(const std::string& name) override {
    // One statement, so one transaction: the sessions go with the name.
    return withMaintainer(std::optional<std::int64_t>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("remove_admin", {name});
      bool existed = rows.integer(0, 0) > 0;
      return std::optional<std::int64_t>(existed ? rows.integer(0, 1) : -1);
    });
  }

  std::optional<std::vector<ApiTokenInfo>> apiTokens() override {
    return withReader(std::optional<std::vector<ApiTokenInfo>>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("api_tokens", {});
      std::vector<ApiTokenInfo> tokens;
      for (int row = 0; row < rows.rows(); ++row) {
        ApiTokenInfo token{rows.text(row, 0), rows.text(row, 1), rows.integer(row, 2),
                           std::nullopt, {}};
        if (rows.integer(row, 3) >= 0) token.lastUsed = rows.integer(row, 3);
        token.scope = storedScope(rows.text(row, 4));
        tokens.push_back(std::move(token));
      }
      return std::optional(std::move(tokens));
    });
  }

  std::optional<bool> revokeApiToken(const std::string& tokenId) override {
    return withMaintainer(std::optional<bool>{}, [&](PostgresConnection& c) {
      return std::optional<bool>(c.run("drop_token", {tokenId}).rows() > 0);
    });
  }

  void noteApiTokenUse(const std::string& tokenId, std::int64_t unixSeconds) override {
    withMaintainer(false, [&](PostgresConnection& c) {
      c.run("note_token_use", {tokenId, number(unixSeconds)});
      return true;
    });
  }

  std::optional<ApiToken> apiToken(const std::string& tokenId) override {
    return withReader(std::optional<ApiToken>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("api_token", {tokenId});
      if (rows.rows() == 0) return std::optional<ApiToken>{};
      return std::optional<ApiToken>(
          ApiToken{rows.text(0, 0), rows.text(0, 1), storedScope(rows.text(0, 2))});
    });
  }

  bool createSession(const std::string& idHash, const AdminSession& session) override {
    return withMaintainer(false, [&](PostgresConnection& c) {
      c.run("drop_expired_sessions", {number(std::time(nullptr))});
      c.run("add_session", {idHash, session.user, session.csrfToken, number(session.expiresAt)});
      return true;
    });
  }

  std::optional<AdminSession> session(const std::string& idHash) override {
    return withReader(std::optional<AdminSession>{}, [&](PostgresConnection& c) {
      PostgresResult rows = c.run("session", {idHash, number(std::time(nullptr))});
      if (rows.rows() == 0) return std::optional<AdminSession>{};
      return std::optional<AdminSession>(AdminSession{rows.text(0, 0), rows.text(0, 1),
                                                      rows.integer(0, 2),
                                                      storedScope(rows.text(0, 3))});
    });
  }

  bool deleteSession(const std::string& idHash) override {
    return withMaintainer(false, [&](PostgresConnection& c) {
      c.run("drop_session", {idHash});
      return true;
    });
  }

 private:
  // Commits a batch exactly once. The batch carries an id of its own, and
  // its first statement inserts that id into committed_batches; its records
  // get ids reserved beforehand. When the connection is lost with the batch
  // in flight, nobody knows whether COMMIT happened, so the same batch (same
  // batch id, same record ids) is sent again on a new connection: if the
  // first one committed, its marker makes the retry fail on the marker's key
  // (a retry that meets a first attempt still in progress waits for it on
  // that key), and the reserved ids are the answer; if not, the retry stores
  // the batch. Only when the server cannot be reached for kResolveFor is the
  // batch refused without knowing.
  std::optional<std::vector<std::int64_t>> commit(const std::vector<PendingRecord>& batch) {
    // Schools in key order (bytewise), as retention lowers them too: two
    // instances then lock summary rows in one order and cannot deadlock on
    // them. The totals rows their triggers change are in a slot each
    // transaction has to itself (schema step 8), so they cannot either.
    BatchSchools grouped = schoolsOfBatch(batch);
    std::vector<PostgresStep> steps;
    steps.reserve(batch.size() + 2 * grouped.schools.size() + 1);
    const std::string batchId = newBatchId();
    std::int64_t windowStart = recentWindowStart(std::time(nullptr), recentDays_);
    steps.push_back({"commit_async", {}});
    steps.push_back({"mark_batch", {batchId, number(std::time(nullptr)), std::nullopt}});
    const std::size_t markStep = steps.size() - 1;
    for (const SchoolBatch& school : grouped.schools) {
      steps.push_back({"upsert_school", schoolParams(school, windowStart)});
      for (const auto& [day, counts] : school.days) {
        std::vector<PostgresParam> dayParams = {school.schoolKey, number(day)};
        for (std::size_t i = 0; i < kVerdictColumnCount; ++i) dayParams.push_back(number(counts[i]));
        steps.push_back({"upsert_day", std::move(dayParams)});
      }
    }
    const std::size_t firstRecord = steps.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (faults_ && faults_->beforeInsert) faults_->beforeInsert(i);
      steps.push_back({"insert_record", recordParams(batch[i])});
    }
    std::vector<std::int64_t> ids;
    // The ids of each attempt whose outcome was lost: a batch is sent again
    // with new ids, as the sequence may hand those out again after a crash
    // (the partitioned table's key holds the month too, so it would not
    // refuse a second record with one of them).
    std::vector<std::vector<std::int64_t>> inDoubtIds;
    bool inDoubt = false;
    auto resolveUntil = std::chrono::steady_clock::now() + kResolveFor;
    for (int attempt = 1;; ++attempt) {
      bool sent = false;
      std::unique_lock connectionLock(writerMutex_);
      try {
        // A connection the server closed while idle is replaced before the
        // batch goes out, so that its records are not lost with it.
        if (writerConnection_ && !writerConnection_->stillOpen()) writerConnection_.reset();
        if (!writerConnection_) connectWriter();
        if (ids.empty()) ids = reserveIds(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
          steps[firstRecord + i].params[kIdParam] = number(ids[i]);
        }
        steps[markStep].params[2] = number(ids.front());
        sweepMarkers();
        sent = true;
        writerConnection_->runInOneTransaction(steps);
        if (faults_ && faults_->loseCommitAnswer && faults_->loseCommitAnswer()) {
          writerConnection_.reset();
          throw PostgresError("the connection was lost after COMMIT", "", true);
        }
        return committedAs(batchId, ids);
      } catch (const PostgresError& error) {
        dropFailedTransaction(error.lost);
        if (inDoubt && error.sqlState == "23505" &&
            error.constraint == "committed_batches_pkey") {
          logStoreError(kBackend, "commit: batch " + batchId +
                                      " had been committed before its answer was lost");
          return committedAs(batchId, idsOfCommittedAttempt(batchId, inDoubtIds, ids));
        }
        // Ids that a batch lost with a crash had (the sequence went back
        // with it) and that a retry of that batch then stored: nothing of
        // this batch was stored, so it takes new ids. Not when an attempt
        // with these ids is in doubt: that one may yet be the one stored.
        if (!inDoubt && error.sqlState == "23505" && error.constraint == "records_pkey" &&
            attempt < kDeadlockRetries) {
          ids.clear();
          continue;
        }
        if (error.lost && sent) {
          inDoubt = true;
          inDoubtIds.push_back(std::move(ids));
          ids.clear();
        }
        // Again after losing a deadlock (PostgreSQL rolled the batch back).
        bool deadlock = error.sqlState == "40P01" || error.sqlState == "40001";
        if (deadlock && attempt < kDeadlockRetries) continue;
        if (inDoubt && std::chrono::steady_clock::now() < resolveUntil) {
          connectionLock.unlock();
          if (!error.lost || attempt > 1) std::this_thread::sleep_for(kReconnectPause);
          continue;
        }
        // Once on a new connection when the old one was gone before the
        // batch left: nothing of it reached the server.
        if (error.lost && !inDoubt && attempt == 1) continue;
        logStoreError(kBackend, std::string("commit: ") + error.what() +
                                    (inDoubt ? " (batch " + batchId + ": outcome unknown)" : ""));
        return std::nullopt;
      } catch (...) {
        // Not the server's answer (bad_alloc, a number that did not convert):
        // the connection's state is unknown, so it goes, and the writer
        // refuses the batch.
        writerConnection_.reset();
        throw;
      }
    }
  }

  // Notes a committed batch for the sync, which finds it by its ids.
  std::vector<std::int64_t> committedAs(const std::string& batchId,
                                        std::vector<std::int64_t> ids) {
    std::lock_guard lock(unsyncedMutex_);
    unsynced_.push_back({ids.front(), ids.size(), batchId});
    return ids;
  }

  // Which attempt of a batch in doubt committed it, by the first id its
  // marker holds (read on the writer's connection, which the conflict left
  // usable); the latest attempt's when it cannot be told.
  std::vector<std::int64_t> idsOfCommittedAttempt(
      const std::string& batchId, const std::vector<std::vector<std::int64_t>>& inDoubtIds,
      const std::vector<std::int64_t>& latest) {
    try {
      if (writerConnection_ && writerConnection_->usable()) {
        PostgresResult rows = writerConnection_->run("batch_first_id", {batchId});
        if (rows.rows() == 1 && !rows.text(0, 0).empty()) {
          std::int64_t first = rows.integer(0, 0);
          for (const std::vector<std::int64_t>& ids : inDoubtIds) {
            if (ids.front() == first) return ids;
          }
        }
      }
    } catch (const PostgresError& error) {
      if (error.lost) writerConnection_.reset();
    }
    return inDoubtIds.empty() ? latest : inDoubtIds.back();
  }

  // The marker of each batch the writer handed to the sync, in commit order;
  // batches committed but never handed over (the writer refused them) are
  // passed over and forgotten. Empty for a batch it does not know.
  std::vector<std::string> batchIdsOf(
      const std::vector<const std::vector<std::int64_t>*>& batches) {
    std::lock_guard lock(unsyncedMutex_);
    std::vector<std::string> found;
    for (const std::vector<std::int64_t>* ids : batches) {
      auto match = std::find_if(unsynced_.begin(), unsynced_.end(), [&](const Unsynced& u) {
        return u.firstId == ids->front() && u.count == ids->size();
      });
      if (match == unsynced_.end()) {
        found.emplace_back();
        continue;
      }
      found.push_back(match->batchId);
      unsynced_.erase(unsynced_.begin(), match + 1);
    }
    return found;
  }

  // Makes the committed batches durable (called by the writer's sync thread
  // alone, with the ids of each batch in commit order) and tells which are
  // stored: a batch whose marker is found after the flush is stored and
  // durable; one whose marker is not was lost with the server's crash
  // between its commit and the flush, and is refused: its clients send it
  // again, and it is stored once. (Its ids may since belong to other records:
  // the sequence went back with the crash.) When the sync connection cannot
  // flush (it was cut and a new one is refused, a pooler sent it to a
  // standby, a permission changed) the writer's own connection flushes: the
  // batches are committed, and refusing them would have their clients store
  // them twice. Only when neither can, for kResolveFor, is nothing known, and
  // every batch waiting is refused.
  std::optional<std::vector<bool>> makeDurable(
      const std::vector<const std::vector<std::int64_t>*>& batches) {
    std::vector<std::string> markers = batchIdsOf(batches);
    std::string wanted = "{";
    for (const std::string& marker : markers) {
      if (marker.empty()) continue;
      if (wanted.size() > 1) wanted += ",";
      wanted += marker;
    }
    wanted += "}";
    if (faults_ && faults_->beforeSync) faults_->beforeSync();
    auto resolveUntil = std::chrono::steady_clock::now() + kResolveFor;
    for (int attempt = 1;; ++attempt) {
      std::string why;
      bool waitCancelled = false;
      std::optional<std::string> flushed = flushOnSyncConnection(wanted, why, waitCancelled);
      // A flush whose wait for a synchronous standby was cancelled is on
      // this server alone: it is made again, on the same connection.
      if (!flushed && !waitCancelled) {
        flushed = flushOnWriterConnection(wanted);
        if (flushed && !syncFallbackLogged_) {
          logStoreError(kBackend, "sync: " + why + " (the writer's connection flushed instead)");
          syncFallbackLogged_ = true;
        }
      } else {
        syncFallbackLogged_ = false;
      }
      if (flushed) {
        std::vector<std::string> found = parseBatchIds(*flushed);
        std::vector<bool> durable;
        durable.reserve(batches.size());
        for (std::size_t b = 0; b < batches.size(); ++b) {
          bool stored = !markers[b].empty() &&
                        std::find(found.begin(), found.end(), markers[b]) != found.end();
          if (!stored) {
            logStoreError(kBackend, "sync: batch " + markers[b] + " (records " +
                                        number(batches[b]->front()) + " to " +
                                        number(batches[b]->back()) +
                                        ") was lost with the server before it was flushed");
          }
          durable.push_back(stored);
        }
        return durable;
      }
      if (std::chrono::steady_clock::now() >= resolveUntil) {
        logStoreError(kBackend, "sync: " + why + " (batches " + wanted + ": outcome unknown)");
        return std::nullopt;
      }
      // At once on a new connection when the old one was simply gone.
      if (attempt > 1) std::this_thread::sleep_for(kReconnectPause);
    }
  }

  // The flush on the sync thread's own connection (opened when there is
  // none): the markers found, or nullopt and `why`.
  std::optional<std::string> flushOnSyncConnection(const std::string& wanted, std::string& why,
                                                   bool& waitCancelled) {
    try {
      if (syncConnection_ && !syncConnection_->stillOpen()) syncConnection_.reset();
      if (!syncConnection_) {
        syncConnection_ = std::make_unique<PostgresConnection>(url_, syncStatements());
      }
      std::string found = syncConnection_->run("flush_batches", {wanted}).text(0, 1);
      if (syncConnection_->takeCancelledReplicationWait()) {
        waitCancelled = true;
        why = "the wait for a synchronous standby was cancelled";
        return std::nullopt;
      }
      return found;
    } catch (const PostgresError& error) {
      if (error.lost) syncConnection_.reset();
      why = error.what();
      return std::nullopt;
    }
  }

  // The same flush on the writer's connection, between two of its batches;
  // nullopt when it has none open or the flush fails there too.
  std::optional<std::string> flushOnWriterConnection(const std::string& wanted) {
    std::lock_guard lock(writerMutex_);
    try {
      if (!writerConnection_ || !writerConnection_->stillOpen()) return std::nullopt;
      std::string found = writerConnection_->run("flush_batches", {wanted}).text(0, 1);
      if (writerConnection_->takeCancelledReplicationWait()) return std::nullopt;
      return found;
    } catch (const PostgresError& error) {
      if (error.lost) writerConnection_.reset();
      return std::nullopt;
    }
  }

  // Puts the writer's connection back in order after a failed batch.
  void dropFailedTransaction(bool lost) {
    if (lost) {
      writerConnection_.reset();
      return;
    }
    if (!writerConnection_ || !writerConnection_->usable()) return;
    try {
      writerConnection_->execute("ROLLBACK");
    } catch (const PostgresError&) {
      writerConnection_.reset();
    }
  }

  std::vector<std::int64_t> reserveIds(std::size_t count) {
    PostgresResult rows = writerConnection_->run("reserve_ids", {number(count)});
    if (rows.rows() != static_cast<int>(count)) throw PostgresError("no ids reserved", "", false);
    std::vector<std::int64_t> ids;
    ids.reserve(count);
    for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.integer(row, 0));
    return ids;
  }

  // Deletes markers older than a day, once an hour.
  void sweepMarkers() {
    std::int64_t now = std::time(nullptr);
    if (now - lastMarkerSweep_ < kMarkerSweepSeconds) return;
    writerConnection_->run("drop_old_batches", {number(now - kMarkerSeconds)});
    lastMarkerSweep_ = now;
  }

  static std::string newBatchId() {
    std::random_device random;
    std::string id;
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
      std::uint32_t word = random();
      for (int nibble = 0; nibble < 8; ++nibble) id += kHex[(word >> (4 * nibble)) & 0xf];
    }
    return id;
  }

  static std::vector<PostgresParam> schoolParams(const SchoolBatch& s, std::int64_t windowStart) {
    std::vector<PostgresParam> params = {s.schoolKey, s.school, number(s.records),
                                         number(s.lastSeen)};
    for (std::int64_t count : s.counts) params.push_back(number(count));
    params.push_back(s.latestVerdict);
    params.push_back(number(windowStart));
    for (const std::string* value :
         {&s.notify.verdict, &s.notify.health, &s.notify.toldHealth, &s.notify.toldVerdict}) {
      params.push_back(*value);
    }
    return params;
  }

  static std::vector<PostgresParam> recordParams(const PendingRecord& pending) {
    const RecordToStore& r = pending.record;
    return {std::nullopt,  // the record's id, set once reserved
            number(pending.receivedAt),
            r.peerIP,
            r.data.School,
            r.data.LocalIP,
            r.data.PublicIP,
            r.data.ConfiguredDNS,
            r.data.InterfacesInfo,
            r.data.Routes,
            r.data.OutboundIF,
            r.data.C4Result,
            r.derived.schoolKey,
            encodeCarriers(r.derived.dnsCarriers),
            r.derived.publicCarrier,
            r.derived.verdict,
            r.derived.ipMismatch ? "true" : "false",
            r.derived.probeDNS};
  }

  static std::int64_t deleteChunk(PostgresConnection& c, std::int64_t cutoff) {
    PostgresResult rows = c.run("old_records", {number(cutoff), number(kRetentionChunk)});
    if (rows.rows() == 0) return 0;
    RetentionTally tally;
    std::map<std::int64_t, std::string> keys;  // school id -> key
    for (int row = 0; row < rows.rows(); ++row) {
      tally.add(rows.integer(row, 0), rows.integer(row, 1), rows.text(row, 2), rows.text(row, 3),
                rows.text(row, 4));
      keys.try_emplace(rows.integer(row, 1), rows.text(row, 5));
    }
    std::string ids = "{";
    for (std::int64_t id : tally.ids()) {
      if (ids.size() > 1) ids += ",";
      ids += number(id);
    }
    ids += "}";
    c.run("delete_records", {ids});
    // The schools in the writer's order, by key, not by id.
    std::vector<std::pair<std::string_view, std::int64_t>> byKey;
    for (const auto& [schoolId, gone] : tally.perSchool())
      byKey.emplace_back(keys[schoolId], schoolId);
    std::sort(byKey.begin(), byKey.end());
    for (const auto& [key, schoolId] : byKey) lowerSchool(c, schoolId, tally);
    return rows.rows();
  }

  // Takes what a school's gone records counted off its summary, and the
  // school itself when none is left.
  static void lowerSchool(PostgresConnection& c, std::int64_t schoolId,
                          const RetentionTally& tally) {
    const RetentionTally::Gone& gone = tally.perSchool().at(schoolId);
    std::vector<PostgresParam> params = {number(schoolId), number(gone.records)};
    for (std::int64_t count : gone.counts) params.push_back(number(count));
    c.run("lower_school", params);
    c.run("drop_empty_school", {number(schoolId)});
  }

  // Takes the months wholly before `cutoff` out: each is detached at once
  // (its records leave every reader together), then its schools are
  // lowered a chunk per transaction, and the table dropped. A month left
  // unfinished (a failure, a stop) is finished by the next round. False
  // when a month could not be had this round, so that its records are not
  // deleted one by one meanwhile.
  bool retireExpiredMonths(std::int64_t cutoff, std::int64_t& retired) {
    return withMaintainer(false, [&](PostgresConnection& c) {
      bool complete = true;
      for (const std::string& month : detachExpiredMonths(c, cutoff, complete)) {
        for (;;) {
          auto [schools, records] = inTransaction(c, [&] {
            RetiringChunk chunk = nextRetiringChunk(c, month);
            for (const auto& [key, schoolId] : chunk.byKey) lowerSchool(c, schoolId, chunk.tally);
            if (!chunk.byKey.empty()) noteRetired(c, month, chunk.last);
            return std::pair(chunk.byKey.size(), chunk.records);
          });
          retired += records;
          if (schools == 0) break;
        }
        dropRetired(c, month);
      }
      if (!complete) {
        logStoreError(kBackend,
                      "retention: a month to drop was busy; it is tried again at the next round");
      }
      return complete;
    });
  }

  // The partitions of this month and the next ones, made once a day.
  void makeMonthsAheadIfNeeded() {
    std::int64_t today = utcDay(now());
    if (monthsMadeOn_.load() == today) return;
    bool made = withMaintainer(false, [&](PostgresConnection& c) {
      makeMonthPartitions(c, now());
      return true;
    });
    if (made) monthsMadeOn_.store(today);
  }

  void connectWriter() {
    writerConnection_ = std::make_unique<PostgresConnection>(url_, statements());
  }

  // Asks the writer's connection a trivial question. A connection that the
  // server has closed (a restart, an administrator's cut) tells so only when
  // used, so one that fails is replaced and asked again at once: the store
  // counts as failing only when a new connection cannot answer either, or a
  // record sent now would be refused although it could be stored.
  bool pingWriter(std::string& why) {
    std::lock_guard lock(writerMutex_);
    for (;;) {
      bool fresh = false;
      try {
        if (writerConnection_ && !writerConnection_->stillOpen()) writerConnection_.reset();
        fresh = !writerConnection_;
        if (fresh) connectWriter();
        if (writerConnection_->run("ping", {}).rows() == 1) return true;
        why = "the server answered no row";
        return false;
      } catch (const PostgresError& error) {
        writerConnection_.reset();
        why = error.what();
        if (!fresh) continue;
        return false;
      }
    }
  }

  // Called by the writer while it is idle.
  bool checkWriter() {
    std::string why;
    if (pingWriter(why)) return true;
    logStoreError(kBackend, "check: " + why);
    return false;
  }

  // Called by the writer while it fails.
  bool reconnectWriter() {
    std::string why;
    if (pingWriter(why)) {
      reconnectLogged_ = false;
      return true;
    }
    // Once for each outage, not at every attempt.
    if (!reconnectLogged_) logStoreError(kBackend, "reconnect: " + why);
    reconnectLogged_ = true;
    return false;
  }

  // Runs `work` on a pooled connection; a pooled connection the server has
  // dropped since is replaced once.
  template <typename Result, typename Work>
  Result withReader(Result failed, Work work) {
    for (int attempt = 1;; ++attempt) {
      try {
        return readers_.use([&](PostgresConnection& c) -> Result {
          if (faults_ && faults_->beforeRead) faults_->beforeRead();
          return work(c);
        });
      } catch (const PostgresError& error) {
        if (error.lost && attempt == 1) continue;
        logStoreError(kBackend, std::string("read: ") + error.what());
        return failed;
      } catch (...) {
        failRead(kBackend);
      }
    }
  }

  // For a list, where an empty answer would read as "none": the database's
  // failure is thrown as well, so that the caller answers 503.
  template <typename Result, typename Work>
  Result withReaderOrThrow(Work work) {
    std::optional<Result> read = withReader(
        std::optional<Result>{}, [&](PostgresConnection& c) { return std::optional<Result>(work(c)); });
    if (!read) throw StoreReadFailed("the store could not read");
    return std::move(*read);
  }

  template <typename Result, typename Work>
  Result withMaintainer(Result failed, Work work) {
    std::lock_guard lock(maintainerMutex_);
    for (int attempt = 1;; ++attempt) {
      try {
        if (!maintainer_) maintainer_ = std::make_unique<PostgresConnection>(url_, statements());
        return work(*maintainer_);
      } catch (const PostgresError& error) {
        if (error.lost) maintainer_.reset();
        if (error.lost && attempt == 1) continue;
        logStoreError(kBackend, std::string("write: ") + error.what());
        return failed;
      }
    }
  }

  // Takes the days before the recent window out of the schools' recent
  // counts, once per window start (so about once a day): only the schools
  // with records on those days are touched. Instances doing it at once
  // queue on a lock; the later ones find no such days left.
  bool moveRecentWindowIfNeeded() {
    makeMonthsAheadIfNeeded();
    std::int64_t windowStart = recentWindowStart(now(), recentDays_);
    if (countedFrom_.load() == windowStart) return true;
    bool done = withMaintainer(false, [&](PostgresConnection& c) {
      return inTransaction(c, [&] {
        c.run("lock_recent_window", {});
        c.run("drop_days_from_recent", {number(windowStart)});
        c.run("drop_old_days", {number(windowStart)});
        return true;
      });
    });
    if (done) countedFrom_.store(windowStart);
    return done;
  }

  std::int64_t now() const { return clock_ ? clock_() : std::time(nullptr); }

  const std::string url_;
  const int recentDays_;
  const std::function<std::int64_t()> clock_;
  std::atomic<std::int64_t> countedFrom_{-1};
  std::atomic<std::int64_t> monthsMadeOn_{-1};  // the UTC day the partitions were last made
  std::unique_ptr<NotificationOutbox> outbox_;
  // The writer thread's, and the sync thread's when its own connection
  // cannot flush; held by either while it uses the connection.
  std::mutex writerMutex_;
  std::unique_ptr<PostgresConnection> writerConnection_;
  std::unique_ptr<PostgresConnection> syncConnection_;    // the sync thread's alone
  // Batches committed and not yet made durable, in commit order.
  struct Unsynced {
    std::int64_t firstId;
    std::size_t count;
    std::string batchId;
  };
  std::mutex unsyncedMutex_;
  std::deque<Unsynced> unsynced_;
  bool reconnectLogged_ = false;                          // the writer thread's alone
  bool syncFallbackLogged_ = false;                       // the sync thread's alone
  std::int64_t lastMarkerSweep_ = 0;                      // the writer thread's alone
  std::mutex maintainerMutex_;
  std::unique_ptr<PostgresConnection> maintainer_;
  ReaderPool<PostgresConnection> readers_;
  std::shared_ptr<const StoreFaults> faults_;
  GroupCommitWriter writer_;  // last: its thread starts when all else is ready
};

// A value of this program's (or the database's own) as an SQL literal.
std::string literal(const PostgresParam& value) {
  if (!value) return "NULL";
  std::string quoted = "'";
  for (char c : *value) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

void explainStatement(PostgresConnection& c, std::ostream& out, const std::string& title,
                      const char* statement, const std::vector<PostgresParam>& params) {
  std::string sql = std::string("EXPLAIN (ANALYZE, BUFFERS) EXECUTE ") + statement + "(";
  for (std::size_t i = 0; i < params.size(); ++i) sql += (i > 0 ? ", " : "") + literal(params[i]);
  sql += ")";
  out << "-- " << title << ": " << statement << "\n";
  PostgresResult plan = c.query(sql);
  for (int row = 0; row < plan.rows(); ++row) out << plan.text(row, 0) << "\n";
  out << "\n";
}

}  // namespace

bool explainOverview(const std::string& url, int pageSize, std::ostream& out, std::string& why) {
  try {
    {
      PostgresConnection check(url, {});
      PostgresResult version = check.query(
          "SELECT CASE WHEN to_regclass('schema_version') IS NULL THEN 0 ELSE"
          " (SELECT coalesce(max(version), 0) FROM schema_version) END");
      if (version.integer(0, 0) != static_cast<std::int64_t>(postgresMigrations().size())) {
        why = "the database's schema is not this build's (serve brings it up to date)";
        return false;
      }
    }
    PostgresConnection c(url, statements());
    c.execute("SET plan_cache_mode = force_custom_plan");
    // A school of middling size, and three characters of its name.
    PostgresResult sample = c.query(
        "SELECT id, school_key, school FROM schools ORDER BY records DESC, id"
        " OFFSET (SELECT count(*) / 2 FROM schools) LIMIT 1");
    std::string schoolId = sample.rows() > 0 ? sample.text(0, 0) : "0";
    std::string schoolKey = sample.rows() > 0 ? sample.text(0, 1) : "";
    std::string part = sample.rows() > 0 ? sample.text(0, 2) : "";
    // Three characters of the spelling (UTF-8), from its second one on.
    std::string search;
    std::size_t characters = 0;
    for (char byte : part) {
      if ((static_cast<unsigned char>(byte) & 0xc0) != 0x80) ++characters;
      if (characters >= 2 && characters <= 4) search += byte;
    }
    struct Filter {
      std::string name;
      PostgresParam verdict, carrier, search, latest;
    };
    const Filter filters[] = {
        {"no filter", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"verdict fake_ip", "fake_ip", std::nullopt, std::nullopt, std::nullopt},
        {"carrier 移动", std::nullopt, "移动", std::nullopt, std::nullopt},
        {"search " + search, std::nullopt, std::nullopt, search, std::nullopt},
        {"state match", std::nullopt, std::nullopt, std::nullopt, "match"},
    };
    for (const Filter& f : filters) {
      // The whole province: no scope, no region.
      std::vector<PostgresParam> totalsParams = {f.verdict, f.carrier,    f.search,
                                                 f.latest,  std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt};
      PostgresResult counted = c.run("school_totals", totalsParams);
      std::int64_t schools = 0;
      for (int row = 0; row < counted.rows(); ++row) schools += counted.integer(row, 1);
      std::int64_t last = schools > 0 ? (schools - 1) / pageSize * pageSize : 0;
      if (f.search || f.latest) {
        explainStatement(c, out, "totals, " + f.name, "school_totals", totalsParams);
      } else {
        explainStatement(c, out, "totals, " + f.name, "kept_totals", {f.verdict, f.carrier});
      }
      for (SchoolOrder order : kSchoolOrders) {
        for (auto [page, offset] : {std::pair<const char*, std::int64_t>{"page 1", 0},
                                    {"page 500", 499LL * pageSize},
                                    {"last page", last}}) {
          explainStatement(
              c, out, std::string(page) + ", " + f.name, schoolPageName(order, false),
              {f.verdict, f.carrier, f.search, f.latest, number(pageSize), number(offset),
               std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        }
      }
    }
    constexpr std::nullopt_t kNoScope = std::nullopt;
    explainStatement(c, out, "a school", "school", {schoolId, kNoScope, kNoScope});
    explainStatement(c, out, "a school's records", "records_by_school",
                     {number(std::numeric_limits<std::int64_t>::max()), "100", schoolKey,
                      kNoScope, kNoScope});
    explainStatement(c, out, "a school's history", "school_history",
                     {schoolId, "0", "10000", kNoScope, kNoScope});
    explainStatement(c, out, "the newest records", "records_all",
                     {number(std::numeric_limits<std::int64_t>::max()), "100", kNoScope, kNoScope});
    explainStatement(c, out, "records by keyset", "records_after", {"0", "1000", kNoScope, kNoScope});
    explainStatement(c, out, "the region table", "regions_by_city",
                     {kNoScope, kNoScope, kNoScope, kNoScope});
    return true;
  } catch (const PostgresError& error) {
    why = std::string("postgresql: ") + error.what();
    return false;
  }
}

std::unique_ptr<RecordStore> openPostgresStore(const std::string& url, const StoreOptions& options,
                                               std::string& why) {
  try {
    migrate(url);
    auto store = std::make_unique<PostgresStore>(url, options);
    store->start();
    return store;
  } catch (const PostgresError& error) {
    why = std::string("postgresql: ") + error.what();
    return nullptr;
  }
}

}  // namespace netcheck::server
