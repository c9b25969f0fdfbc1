#include "store/postgres_statements.h"

#include "store/postgres_partitions.h"
#include "store/region_coverage.h"
#include "store/region_sql.h"
#include "store/school_match.h"
#include "store/school_queries.h"
#include "store/state_change.h"
#include "store/stored_fields.h"
#include "store/stored_rows.h"

namespace netcheck::server {
namespace {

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

// The filters are $1 to $4, the page's limit and offset $5 and $6, the
// account's scope $7 and $8, the 地市 / 区县 filter $9 and $10, the keyset's
// values from $11 on.
const SchoolSqlDialect kSchoolSql = {
    "$1::text",
    "$2::text",
    "$3::text",
    "$4::text",
    "$5",
    "$6",
    [](KeysetField field, int position) {
      return "$" + std::to_string(11 + position) +
             (field == KeysetField::kSchoolKey ? "::text" : "::bigint");
    },
    "{b}::double precision / greatest(1, {n})",
    "strpos({h}, {n}) > 0",
    "school_key COLLATE \"C\"",
    "$7::text",
    "$8::text",
    "$9::text",
    "$10::text"};
// The totals have no page: the filters, then the scope $5 and $6 and the
// region $7 and $8.
const SchoolSqlDialect kTotalsSql = {
    "$1::text",
    "$2::text",
    "$3::text",
    "$4::text",
    "",
    "",
    [](KeysetField, int) { return std::string(); },
    "{b}::double precision / greatest(1, {n})",
    "strpos({h}, {n}) > 0",
    "school_key COLLATE \"C\"",
    "$5::text",
    "$6::text",
    "$7::text",
    "$8::text"};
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

}  // namespace

const std::vector<PostgresStatement>& postgresSyncStatements() {
  static const std::vector<PostgresStatement> all = {kFlushBatches};
  return all;
}

// kSchoolOrders' order, each without and with the keyset.
const char* postgresSchoolPage(SchoolOrder order, bool after) {
  static const char* const kNames[] = {
      "schools_last_seen", "schools_last_seen_after", "schools_trouble", "schools_trouble_after",
      "schools_name",      "schools_name_after",      "schools_records", "schools_records_after"};
  return kNames[static_cast<std::size_t>(order) * 2 + (after ? 1 : 0)];
}

const std::vector<PostgresStatement>& postgresStatements() {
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
             std::string(kNotifyColumns) + ") VALUES (" + matchedKeySql("$1") + ", $2, $3, $4, " +
             params(kCountsParam, kCountColumnCount) + ", " + params(kVerdictParam, 2) + ", " +
             params(kCountsParam, kVerdictColumnCount) + ", " + params(kVerdictParam + 2, 4) +
             ") ON CONFLICT (school_key) DO UPDATE SET " + std::string(kSpellingUpdate) +
             ", records = schools.records + excluded.records,"
             " last_seen = greatest(schools.last_seen, excluded.last_seen),"
             " latest_verdict = CASE WHEN excluded.last_seen >= schools.last_seen"
             " THEN excluded.latest_verdict ELSE schools.latest_verdict END, " +
             countColumnList("{c} = schools.{c} + excluded.{c}") + ", " +
             verdictColumnList("recent_{v} = schools.recent_{v} + excluded.{c}") + ", " +
             std::string(kNotifyUpdate)},
        {"upsert_day", "INSERT INTO school_days (school_id, day, " + verdictColumnList("{c}") +
                           ") SELECT id, $2, " + params(3, kVerdictColumnCount) +
                           " FROM schools WHERE school_key = " + matchedKeySql("$1") +
                           " ON CONFLICT (school_id, day) DO UPDATE SET " +
                           verdictColumnList("{c} = school_days.{c} + excluded.{c}")},
        {"insert_record",
         "INSERT INTO records (id, received_at, peer_ip, school, local_ip, public_ip,"
         " configured_dns, interfaces_info, routes, outbound_if, c4_result, school_id,"
         " school_key, dns_carriers, public_carrier, verdict, ip_mismatch, probe_dns)"
         " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11,"
         " (SELECT id FROM schools WHERE school_key = " +
             matchedKeySql("$12") + "), " + matchedKeySql("$12") + ", $13, $14, $15, $16, $17)"},
        {"share_registry",
         "SELECT pg_advisory_xact_lock_shared(" + std::string(kRegistryLockKey) + ")"},
        // Any fixed number: the instances moving the window take this lock.
        {"lock_recent_window", "SELECT pg_advisory_xact_lock(7406153620520)"},
        {"drop_days_from_recent", dropDaysFromRecentSql("$1")},
        {"drop_old_days", "DELETE FROM school_days WHERE day < $1"},
        {"school_history",
         "SELECT received_at, verdict, probe_dns, public_carrier, dns_carriers,"
         " CASE WHEN probe_dns = '' THEN interfaces_info ELSE '' END,"
         " CASE WHEN probe_dns = '' THEN outbound_if ELSE '' END FROM records"
         " WHERE school_key = (SELECT school_key FROM schools WHERE id = $1 AND " +
             schoolInScope(4) + ") AND received_at >= $2 ORDER BY id DESC LIMIT $3"},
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
        {"drop_empty_school",
         "DELETE FROM schools WHERE id = $1 AND records <= 0 AND listed IS NULL"},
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
            {postgresSchoolPage(order, after), schoolPageSql(kSchoolSql, order, after)});
      }
    }
    statements.push_back({"school_totals", schoolTotalsSql(kTotalsSql)});
    statements.push_back({"kept_totals", keptTotalsSql(kSchoolSql)});
    statements.push_back(kFlushBatches);
    return statements;
  }();
  return all;
}

}  // namespace netcheck::server
