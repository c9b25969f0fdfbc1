#include "store/sqlite_store.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <mutex>

#include "migrations/migrations.h"
#include "rules/probe_dns.h"
#include "store/failed_sync.h"
#include "store/group_commit_writer.h"
#include "store/reader_pool.h"
#include "store/retention.h"
#include "store/school_batch.h"
#include "store/region_coverage.h"
#include "store/region_sql.h"
#include "store/school_queries.h"
#include "store/sqlite_checkpointer.h"
#include "store/sqlite_connection.h"
#include "store/sqlite_log_sync.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"
#include "store/stored_rows.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kBackend = "sqlite";

const SchoolSqlDialect kSchoolSql = {":verdict",       ":carrier",        ":search",
                                     ":latest",        ":limit",          ":offset",
                                     ":after",         ":scope_city",     ":scope_district",
                                     ":region_city",   ":region_district", "instr({h}, {n}) > 0",
                                     "school_key"};

// A record's school inside the account's scope, and a school row inside it.
const std::string kRecordInScope = rowInRegionSql(":scope_city", ":scope_district", "school_id");
const std::string kSchoolInScope = schoolInRegionSql(":scope_city", ":scope_district");

// A row of a stepped statement.
class SqliteRow final : public StoredRow {
 public:
  explicit SqliteRow(const SqliteStatement& statement) : statement_(statement) {}
  std::string text(int column) const override { return statement_.text(column); }
  std::int64_t integer(int column) const override { return statement_.integer(column); }
  bool boolean(int column) const override { return statement_.integer(column) != 0; }

 private:
  const SqliteStatement& statement_;
};

StoredRecord readRecord(const SqliteStatement& statement) {
  return server::readRecord(SqliteRow(statement));
}

SchoolSummary readSchool(const SqliteStatement& statement) {
  return server::readSchool(SqliteRow(statement));
}

const RegionSqlDialect kRegionSql = {":scope_city", ":scope_district", ":region_city",
                                     ":region_district", ":after", ":limit", ""};

SqliteStatement& bindScope(SqliteStatement& statement, const RegionScope& scope) {
  return statement.bind(":scope_city", scope.city).bind(":scope_district", scope.district);
}

SqliteStatement& bindRegion(SqliteStatement& statement, const RegionScope& region) {
  return statement.bind(":region_city", region.city).bind(":region_district", region.district);
}

// NULL for the whole province, as the accounts' scope column keeps it.
std::optional<std::string> storedText(const RegionScope& scope) {
  if (scope.wholeProvince()) return std::nullopt;
  return scopeText(scope);
}
std::optional<std::string> storedText(const std::optional<RegionScope>& scope) {
  return scope ? storedText(*scope) : std::nullopt;
}

// A connection for reads, with its statements prepared once.
struct Reader {
  explicit Reader(const std::string& path)
      : connection(path, false),
        recordsAll(connection.handle(), recordSelect("WHERE id < :before AND " + kRecordInScope +
                                                     " ORDER BY id DESC LIMIT :limit")),
        recordsBySchool(connection.handle(),
                        recordSelect("WHERE school_key = :school AND id < :before AND " +
                                     kRecordInScope + " ORDER BY id DESC LIMIT :limit")),
        recordsByVerdict(connection.handle(),
                         recordSelect("WHERE verdict = :verdict AND id < :before AND " +
                                      kRecordInScope + " ORDER BY id DESC LIMIT :limit")),
        recordsBySchoolAndVerdict(
            connection.handle(),
            recordSelect("WHERE school_key = :school AND verdict = :verdict AND id < :before "
                         "AND " +
                         kRecordInScope + " ORDER BY id DESC LIMIT :limit")),
        recordById(connection.handle(), recordSelect("WHERE id = :id AND " + kRecordInScope)),
        recordsAfter(connection.handle(), recordSelect("WHERE id > :after AND " + kRecordInScope +
                                                       " ORDER BY id LIMIT :limit")),
        schoolPages(prepareSchoolPages(connection)),
        schoolTotals(connection.handle(), schoolTotalsSql(kSchoolSql)),
        keptTotals(connection.handle(), keptTotalsSql(kSchoolSql)),
        school(connection.handle(), schoolSelect("WHERE id = :id AND " + kSchoolInScope)),
        history(connection.handle(),
                "SELECT received_at, verdict, probe_dns, public_carrier, dns_carriers,"
                " CASE WHEN probe_dns = '' THEN interfaces_info ELSE '' END,"
                " CASE WHEN probe_dns = '' THEN outbound_if ELSE '' END FROM records"
                " WHERE school_key = (SELECT school_key FROM schools WHERE id = :id AND " +
                    kSchoolInScope + ") AND received_at >= :since ORDER BY id DESC LIMIT :limit"),
        regionsByCity(connection.handle(), regionCoverageSql(kRegionSql, false)),
        regionsByDistrict(connection.handle(), regionCoverageSql(kRegionSql, true)),
        neverSeen(connection.handle(), neverSeenSql(kRegionSql)),
        regionList(connection.handle(), regionListSql(kRegionSql)),
        adminHash(connection.handle(), "SELECT password_hash FROM admins WHERE name = :name"),
        apiToken(connection.handle(),
                 "SELECT name, hash, coalesce(scope, '') FROM api_tokens WHERE token_id = :id"),
        admins(connection.handle(),
               "SELECT name, (SELECT count(*) FROM sessions WHERE user_name = admins.name"
               " AND expires_at > :now), coalesce(scope, '') FROM admins ORDER BY name"),
        apiTokens(connection.handle(),
                  "SELECT token_id, name, created_at, coalesce(last_used, -1),"
                  " coalesce(scope, '') FROM api_tokens ORDER BY created_at, token_id"),
        // The scope is read with every request, so that a changed one holds
        // at once; a session whose administrator is gone is none.
        session(connection.handle(),
                "SELECT s.user_name, s.csrf_token, s.expires_at, coalesce(a.scope, '')"
                " FROM sessions s JOIN admins a ON a.name = s.user_name"
                " WHERE s.id_hash = :id AND s.expires_at > :now") {}

  SqliteConnection connection;
  SqliteStatement recordsAll, recordsBySchool, recordsByVerdict, recordsBySchoolAndVerdict;
  SqliteStatement recordById, recordsAfter;
  // A page of schools for each order, without and with a keyset.
  std::vector<std::unique_ptr<SqliteStatement>> schoolPages;
  SqliteStatement schoolTotals, keptTotals, school, history;
  SqliteStatement regionsByCity, regionsByDistrict, neverSeen, regionList;

  SqliteStatement& schoolPage(SchoolOrder order, bool after) {
    return *schoolPages[static_cast<std::size_t>(order) * 2 + (after ? 1 : 0)];
  }

  static std::vector<std::unique_ptr<SqliteStatement>> prepareSchoolPages(
      SqliteConnection& connection) {
    std::vector<std::unique_ptr<SqliteStatement>> pages;
    for (SchoolOrder order : kSchoolOrders) {
      for (bool after : {false, true}) {
        pages.push_back(std::make_unique<SqliteStatement>(
            connection.handle(), schoolPageSql(kSchoolSql, order, after)));
      }
    }
    return pages;
  }
  SqliteStatement adminHash, apiToken, admins, apiTokens, session;
};

// The writer's connection: inserts and the summary.
struct Writer {
  explicit Writer(const std::string& path)
      : connection(path, false),
        begin(connection.handle(), "BEGIN IMMEDIATE"),
        commit(connection.handle(), "COMMIT"),
        rollback(connection.handle(), "ROLLBACK"),
        check(connection.handle(), "SELECT count(*) FROM schema_version"),
        upsertSchool(connection.handle(),
                     "INSERT INTO schools (school_key, school, records, last_seen, " +
                         countColumnList("{c}") + ", latest_verdict, recent_from, " +
                         verdictColumnList("recent_{v}") + ", " + std::string(kNotifyColumns) +
                         ") VALUES (:key, :school, :records, :seen, " + countColumnList(":{c}") +
                         ", :verdict, :window_start, " + verdictColumnList(":{c}") +
                         ", :notify_verdict, :notify_health, :told_health, :told_verdict"
                         ") ON CONFLICT (school_key) DO UPDATE SET school = excluded.school,"
                         " records = records + excluded.records,"
                         " last_seen = max(last_seen, excluded.last_seen),"
                         " latest_verdict = CASE WHEN excluded.last_seen >= last_seen"
                         " THEN excluded.latest_verdict ELSE latest_verdict END, " +
                         countColumnList("{c} = {c} + excluded.{c}") + ", " +
                         verdictColumnList("recent_{v} = recent_{v} + excluded.{c}") + ", " +
                         std::string(kNotifyUpdate) + " RETURNING id"),
        upsertDay(connection.handle(),
                  "INSERT INTO school_days (school_id, day, " + verdictColumnList("{c}") +
                      ") VALUES (:school_id, :day, " + verdictColumnList(":{c}") +
                      ") ON CONFLICT (school_id, day) DO UPDATE SET " +
                      verdictColumnList("{c} = {c} + excluded.{c}")),
        insertRecord(connection.handle(),
                     "INSERT INTO records (received_at, peer_ip, school, local_ip, public_ip,"
                     " configured_dns, interfaces_info, routes, outbound_if, c4_result,"
                     " school_id, school_key, dns_carriers, public_carrier, verdict, ip_mismatch,"
                     " probe_dns)"
                     " VALUES (:received_at, :peer_ip, :school, :local_ip, :public_ip,"
                     " :configured_dns, :interfaces_info, :routes, :outbound_if, :c4_result,"
                     " :school_id, :school_key, :dns_carriers, :public_carrier, :verdict,"
                     " :ip_mismatch, :probe_dns)") {
    // NORMAL: a commit writes the log without syncing it; the writer's
    // second thread syncs it (SqliteLogSync) for every batch committed
    // meanwhile, before any of their records is answered, so an
    // acknowledged record survives a power loss too, and the next batch is
    // inserted while the last one is synced.
    connection.execute("PRAGMA synchronous = NORMAL");
    // Each upsert of a batch keeps the pages it changes that earlier records
    // of the batch had already changed (the school indexes' pages, mostly)
    // in a statement journal, so that it could be undone alone; past 64 KiB
    // that journal is a temporary file, written page by page. In memory it
    // costs a copy of each page.
    connection.execute("PRAGMA temp_store = MEMORY");
  }

  SqliteConnection connection;
  SqliteStatement begin, commit, rollback, check, upsertSchool, upsertDay, insertRecord;
};

// Writes outside the record stream: retention, administrators, tokens,
// sessions. Rare, so one connection behind a mutex.
struct Maintainer {
  explicit Maintainer(const std::string& path)
      : connection(path, false),
        begin(connection.handle(), "BEGIN IMMEDIATE"),
        commit(connection.handle(), "COMMIT"),
        rollback(connection.handle(), "ROLLBACK"),
        oldRecords(connection.handle(),
                   "SELECT id, school_id, verdict, public_carrier, dns_carriers FROM records"
                   " WHERE received_at < :cutoff ORDER BY received_at, id LIMIT :limit"),
        deleteRecord(connection.handle(), "DELETE FROM records WHERE id = :id"),
        lowerSchool(connection.handle(), "UPDATE schools SET records = records - :n, " +
                                             countColumnList("{c} = {c} - :{c}") +
                                             " WHERE id = :id"),
        dropEmptySchool(connection.handle(), "DELETE FROM schools WHERE id = :id AND records <= 0"),
        setAdmin(connection.handle(),
                 "INSERT INTO admins (name, password_hash, scope) VALUES (:name, :hash, :scope)"
                 " ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash,"
                 " scope = CASE WHEN :keep = 1 THEN admins.scope ELSE excluded.scope END"),
        addToken(connection.handle(),
                 "INSERT INTO api_tokens (token_id, name, hash, created_at, scope)"
                 " VALUES (:id, :name, :hash, :now, :scope)"),
        dropExpiredSessions(connection.handle(), "DELETE FROM sessions WHERE expires_at <= :now"),
        addSession(connection.handle(),
                   "INSERT OR REPLACE INTO sessions (id_hash, user_name, csrf_token, expires_at)"
                   " VALUES (:id, :user, :csrf, :expires)"),
        dropSession(connection.handle(), "DELETE FROM sessions WHERE id_hash = :id"),
        dropDaysFromRecent(connection.handle(), dropDaysFromRecentSql(":window_start")),
        dropOldDays(connection.handle(), "DELETE FROM school_days WHERE day < :window_start"),
        dropAdmin(connection.handle(), "DELETE FROM admins WHERE name = :name"),
        dropAdminSessions(connection.handle(), "DELETE FROM sessions WHERE user_name = :name"),
        dropToken(connection.handle(), "DELETE FROM api_tokens WHERE token_id = :id"),
        noteTokenUse(connection.handle(),
                     "UPDATE api_tokens SET last_used = :now WHERE token_id = :id"
                     " AND (last_used IS NULL OR last_used <= :now - 60)"),
        // Notifications go with the records of their time, but never one
        // still to be sent.
        dropOldNotifications(connection.handle(),
                             "DELETE FROM notifications WHERE created_at < :cutoff"
                             " AND state <> 'waiting'") {}

  SqliteConnection connection;
  SqliteStatement begin, commit, rollback;
  SqliteStatement oldRecords, deleteRecord, lowerSchool, dropEmptySchool;
  SqliteStatement setAdmin, addToken, dropExpiredSessions, addSession, dropSession;
  SqliteStatement dropDaysFromRecent, dropOldDays;
  SqliteStatement dropAdmin, dropAdminSessions, dropToken, noteTokenUse;
  SqliteStatement dropOldNotifications;
};

// Creates the schema or brings it up to date, in one transaction.
void migrate(const std::string& path, bool create) {
  SqliteConnection connection(path, create);
  // WAL is a property of the file: set once, every later connection uses it.
  connection.execute("PRAGMA journal_mode = WAL");
  connection.execute("BEGIN IMMEDIATE");
  try {
    connection.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    SqliteStatement current(connection.handle(),
                            "SELECT coalesce(max(version), 0) FROM schema_version");
    current.start();
    std::int64_t version = current.step() ? current.integer(0) : 0;
    current.finish();
    std::span<const std::string_view> steps = sqliteMigrations();
    if (version > static_cast<std::int64_t>(steps.size())) {
      throw SqliteError("the database has schema version " + std::to_string(version) +
                        ", newer than this program's " + std::to_string(steps.size()));
    }
    SqliteStatement record(connection.handle(),
                           "INSERT INTO schema_version (version) VALUES (:version)");
    for (std::size_t next = static_cast<std::size_t>(version); next < steps.size(); ++next) {
      connection.execute(steps[next]);
      record.start().bind(":version", static_cast<std::int64_t>(next + 1)).run();
    }
    connection.execute("COMMIT");
  } catch (...) {
    connection.execute("ROLLBACK");
    throw;
  }
}

class SqliteStore final : public RecordStore {
 public:
  SqliteStore(std::string path, const StoreOptions& options)
      : path_(std::move(path)),
        recentDays_(options.recentDays),
        clock_(options.clock),
        writerConnection_(path_),
        checkpointer_(path_, writerConnection_.connection.handle(), failedSync_, options.faults),
        logSync_(writerConnection_.connection.handle(), failedSync_, options.faults),
        maintainer_(path_),
        outbox_(makeSqliteOutbox(path_)),
        readers_([this] { return std::make_unique<Reader>(path_); }),
        faults_(options.faults),
        writer_(
            kBackend, options,
            [this](const std::vector<PendingRecord>& batch) { return commit(batch); },
            [this] { return recover(); }, [this] { return check(); },
            [this] { return logSync_.sync(); }) {}

  ~SqliteStore() override { writer_.close(); }

  void storeRecord(RecordToStore record,
                   std::function<void(std::optional<std::int64_t>)> done) override {
    writer_.submit(std::move(record), std::move(done));
  }

  void close() override { writer_.close(); }

  NotificationOutbox* outbox() override { return outbox_.get(); }
  std::size_t queuedRecords() const override { return writer_.queued(); }
  std::size_t queueCapacity() const override { return writer_.capacity(); }

  bool healthy() override { return !failedSync_.happened() && writer_.healthy(); }

  std::vector<StoredRecord> records(const RecordQuery& query) override {
    return withReaderOrThrow<std::vector<StoredRecord>>([&](Reader& reader) {
      SqliteStatement& statement =
          query.schoolKey
              ? (query.verdict ? reader.recordsBySchoolAndVerdict : reader.recordsBySchool)
              : (query.verdict ? reader.recordsByVerdict : reader.recordsAll);
      statement.start()
          .bind(":school", query.schoolKey)
          .bind(":verdict", query.verdict)
          .bind(":before", query.before.value_or(std::numeric_limits<std::int64_t>::max()))
          .bind(":limit", static_cast<std::int64_t>(clampLimit(query.limit)));
      bindScope(statement, query.scope);
      std::vector<StoredRecord> found;
      while (statement.step()) found.push_back(readRecord(statement));
      statement.finish();
      return found;
    });
  }

  std::optional<StoredRecord> record(std::int64_t id, const RegionScope& scope) override {
    return withReader(std::optional<StoredRecord>{}, [&](Reader& reader) {
      bindScope(reader.recordById.start().bind(":id", id), scope);
      std::optional<StoredRecord> found;
      if (reader.recordById.step()) found = readRecord(reader.recordById);
      reader.recordById.finish();
      return found;
    });
  }

  std::optional<std::vector<StoredRecord>> recordsAfter(std::int64_t afterId, int limit,
                                                        const RegionScope& scope) override {
    using Page = std::optional<std::vector<StoredRecord>>;
    return withReader(Page{}, [&](Reader& r) {
      r.recordsAfter.start()
          .bind(":after", afterId)
          .bind(":limit", static_cast<std::int64_t>(clampLimit(limit)));
      bindScope(r.recordsAfter, scope);
      std::vector<StoredRecord> found;
      while (r.recordsAfter.step()) found.push_back(readRecord(r.recordsAfter));
      r.recordsAfter.finish();
      return Page(std::move(found));
    });
  }

  std::vector<SchoolSummary> schools(const SchoolQuery& query) override {
    moveRecentWindowIfNeeded();
    return withReaderOrThrow<std::vector<SchoolSummary>>([&](Reader& reader) {
      std::vector<SchoolSummary> found;
      SqliteStatement& page = reader.schoolPage(query.order, query.after.has_value());
      page.start()
          .bind(":verdict", query.verdict)
          .bind(":carrier", query.carrier)
          .bind(":search", query.search)
          .bind(":latest", query.latestVerdict)
          .bind(":limit", static_cast<std::int64_t>(std::clamp(query.limit, 1, 10001)))
          .bind(":offset", std::max<std::int64_t>(query.offset, 0));
      if (query.after) page.bind(":after", *query.after);
      bindScope(page, query.scope);
      bindRegion(page, query.region);
      while (page.step()) found.push_back(readSchool(page));
      page.finish();
      return found;
    });
  }

  std::optional<SchoolTotals> schoolTotals(const SchoolQuery& query) override {
    moveRecentWindowIfNeeded();
    return withReader(std::optional<SchoolTotals>{}, [&](Reader& reader) {
      // A search or a latest verdict walks the schools it matches; the
      // other filters alone read the totals the database keeps.
      bool walk = totalsWalkSchools(query);
      SqliteStatement& totals = walk ? reader.schoolTotals : reader.keptTotals;
      totals.start().bind(":verdict", query.verdict).bind(":carrier", query.carrier);
      if (walk) {
        totals.bind(":search", query.search).bind(":latest", query.latestVerdict);
        bindScope(totals, query.scope);
        bindRegion(totals, query.region);
      }
      SchoolTotals found;
      while (totals.step()) addTotalsRow(found, SqliteRow(totals));
      totals.finish();
      return std::optional(std::move(found));
    });
  }

  bool moveRecentWindow() override { return moveRecentWindowIfNeeded(); }

  std::optional<std::int64_t> recountTotals() override {
    return withMaintainer(std::optional<std::int64_t>{}, [&](Maintainer& m) {
      // BEGIN IMMEDIATE: the writer waits until the totals are rebuilt.
      m.begin.start().run();
      try {
        m.connection.execute("DELETE FROM school_totals");
        m.connection.execute(recountTotalsSql());
        SqliteStatement count(m.connection.handle(), "SELECT count(*) FROM schools");
        count.start();
        std::int64_t schools = count.step() ? count.integer(0) : 0;
        count.finish();
        m.commit.start().run();
        return std::optional(schools);
      } catch (...) {
        m.rollback.start().run();
        throw;
      }
    });
  }

  std::optional<SchoolSummary> school(std::int64_t id, const RegionScope& scope) override {
    moveRecentWindowIfNeeded();
    return withReader(std::optional<SchoolSummary>{}, [&](Reader& reader) {
      std::optional<SchoolSummary> found;
      bindScope(reader.school.start().bind(":id", id), scope);
      if (reader.school.step()) found = readSchool(reader.school);
      reader.school.finish();
      return found;
    });
  }

  std::optional<std::vector<HistoryRecord>> schoolHistory(std::int64_t schoolId,
                                                          std::int64_t sinceUnixSeconds, int limit,
                                                          const RegionScope& scope) override {
    return withReader(std::optional<std::vector<HistoryRecord>>{}, [&](Reader& reader) {
      std::vector<HistoryRecord> found;
      reader.history.start()
          .bind(":id", schoolId)
          .bind(":since", sinceUnixSeconds)
          .bind(":limit", static_cast<std::int64_t>(limit));
      bindScope(reader.history, scope);
      while (reader.history.step()) found.push_back(readHistory(reader.history));
      reader.history.finish();
      return std::optional(std::move(found));
    });
  }

  std::int64_t deleteRecordsBefore(std::int64_t cutoffUnixSeconds) override {
    withMaintainer(false, [&](Maintainer& m) {
      m.dropOldNotifications.start().bind(":cutoff", cutoffUnixSeconds).run();
      return true;
    });
    return deleteInChunks([&] {
      return withMaintainer(std::optional<std::int64_t>{},
                            [&](Maintainer& m) { return deleteChunk(m, cutoffUnixSeconds); });
    });
  }

  bool setAdminPassword(const std::string& name, const std::string& passwordHash,
                        const std::optional<RegionScope>& scope) override {
    return withMaintainer(false, [&](Maintainer& m) {
      m.setAdmin.start().bind(":name", name).bind(":hash", passwordHash);
      m.setAdmin.bind(":keep", std::int64_t{scope ? 0 : 1}).bind(":scope", storedText(scope));
      m.setAdmin.run();
      return true;
    });
  }

  std::optional<std::vector<RegionCoverage>> regionCoverage(const RegionScope& scope,
                                                            const RegionScope& region) override {
    moveRecentWindowIfNeeded();
    using Rows = std::optional<std::vector<RegionCoverage>>;
    return withReader(Rows{}, [&](Reader& reader) {
      SqliteStatement& rows = region.city ? reader.regionsByDistrict : reader.regionsByCity;
      rows.start();
      bindScope(rows, scope);
      bindRegion(rows, region);
      std::vector<RegionCoverage> found;
      while (rows.step()) found.push_back(readCoverage(SqliteRow(rows)));
      rows.finish();
      return Rows(std::move(found));
    });
  }

  std::optional<std::vector<RegisteredSchool>> neverSeenSchools(
      const NeverSeenQuery& query) override {
    using Rows = std::optional<std::vector<RegisteredSchool>>;
    return withReader(Rows{}, [&](Reader& reader) {
      SqliteStatement& rows = reader.neverSeen;
      rows.start().bind(":after", query.afterCode);
      rows.bind(":limit", static_cast<std::int64_t>(std::clamp(query.limit, 1, 10000)));
      bindScope(rows, query.scope);
      bindRegion(rows, query.region);
      std::vector<RegisteredSchool> found;
      while (rows.step()) found.push_back(readRegistered(SqliteRow(rows)));
      rows.finish();
      return Rows(std::move(found));
    });
  }

  std::optional<std::vector<RegionScope>> regions(const RegionScope& scope) override {
    using Rows = std::optional<std::vector<RegionScope>>;
    return withReader(Rows{}, [&](Reader& reader) {
      SqliteStatement& rows = reader.regionList;
      bindScope(rows.start(), scope);
      std::vector<RegionScope> found;
      while (rows.step()) found.push_back(RegionScope{rows.text(0), rows.text(1)});
      rows.finish();
      return Rows(std::move(found));
    });
  }

  std::optional<std::string> adminPasswordHash(const std::string& name) override {
    return withReader(std::optional<std::string>{}, [&](Reader& reader) {
      std::optional<std::string> hash;
      reader.adminHash.start().bind(":name", name);
      if (reader.adminHash.step()) hash = reader.adminHash.text(0);
      reader.adminHash.finish();
      return hash;
    });
  }

  bool addApiToken(const std::string& tokenId, const ApiToken& token) override {
    return withMaintainer(false, [&](Maintainer& m) {
      m.addToken.start().bind(":id", tokenId).bind(":name", token.name).bind(":hash", token.hash);
      m.addToken.bind(":scope", storedText(token.scope));
      m.addToken.bind(":now", static_cast<std::int64_t>(std::time(nullptr))).run();
      return true;
    });
  }

  std::optional<std::vector<AdminAccount>> admins() override {
    return withReader(std::optional<std::vector<AdminAccount>>{}, [&](Reader& reader) {
      std::vector<AdminAccount> admins;
      reader.admins.start().bind(":now", static_cast<std::int64_t>(std::time(nullptr)));
      while (reader.admins.step()) {
        admins.push_back({reader.admins.text(0), reader.admins.integer(1),
                          storedScope(reader.admins.text(2))});
      }
      reader.admins.finish();
      return std::optional(std::move(admins));
    });
  }

  std::optional<std::int64_t> removeAdmin(const std::string& name) override {
    return withMaintainer(std::optional<std::int64_t>{}, [&](Maintainer& m) {
      m.begin.start().run();
      try {
        m.dropAdminSessions.start().bind(":name", name).run();
        std::int64_t sessions = sqlite3_changes(m.connection.handle());
        m.dropAdmin.start().bind(":name", name).run();
        bool existed = sqlite3_changes(m.connection.handle()) > 0;
        m.commit.start().run();
        return std::optional<std::int64_t>(existed ? sessions : -1);
      } catch (...) {
        m.rollback.start().run();
        throw;
      }
    });
  }

  std::optional<std::vector<ApiTokenInfo>> apiTokens() override {
    return withReader(std::optional<std::vector<ApiTokenInfo>>{}, [&](Reader& reader) {
      std::vector<ApiTokenInfo> tokens;
      reader.apiTokens.start();
      while (reader.apiTokens.step()) {
        ApiTokenInfo token{reader.apiTokens.text(0), reader.apiTokens.text(1),
                           reader.apiTokens.integer(2), std::nullopt, {}};
        if (reader.apiTokens.integer(3) >= 0) token.lastUsed = reader.apiTokens.integer(3);
        token.scope = storedScope(reader.apiTokens.text(4));
        tokens.push_back(std::move(token));
      }
      reader.apiTokens.finish();
      return std::optional(std::move(tokens));
    });
  }

  std::optional<bool> revokeApiToken(const std::string& tokenId) override {
    return withMaintainer(std::optional<bool>{}, [&](Maintainer& m) {
      m.dropToken.start().bind(":id", tokenId).run();
      return std::optional<bool>(sqlite3_changes(m.connection.handle()) > 0);
    });
  }

  void noteApiTokenUse(const std::string& tokenId, std::int64_t unixSeconds) override {
    withMaintainer(false, [&](Maintainer& m) {
      m.noteTokenUse.start().bind(":id", tokenId).bind(":now", unixSeconds).run();
      return true;
    });
  }

  std::optional<ApiToken> apiToken(const std::string& tokenId) override {
    return withReader(std::optional<ApiToken>{}, [&](Reader& reader) {
      std::optional<ApiToken> token;
      reader.apiToken.start().bind(":id", tokenId);
      if (reader.apiToken.step()) {
        token = ApiToken{reader.apiToken.text(0), reader.apiToken.text(1),
                         storedScope(reader.apiToken.text(2))};
      }
      reader.apiToken.finish();
      return token;
    });
  }

  bool createSession(const std::string& idHash, const AdminSession& session) override {
    return withMaintainer(false, [&](Maintainer& m) {
      m.dropExpiredSessions.start().bind(":now", static_cast<std::int64_t>(std::time(nullptr)));
      m.dropExpiredSessions.run();
      m.addSession.start()
          .bind(":id", idHash)
          .bind(":user", session.user)
          .bind(":csrf", session.csrfToken)
          .bind(":expires", session.expiresAt)
          .run();
      return true;
    });
  }

  std::optional<AdminSession> session(const std::string& idHash) override {
    return withReader(std::optional<AdminSession>{}, [&](Reader& reader) {
      std::optional<AdminSession> found;
      reader.session.start()
          .bind(":id", idHash)
          .bind(":now", static_cast<std::int64_t>(std::time(nullptr)));
      if (reader.session.step()) {
        found = AdminSession{reader.session.text(0), reader.session.text(1),
                             reader.session.integer(2), storedScope(reader.session.text(3))};
      }
      reader.session.finish();
      return found;
    });
  }

  bool deleteSession(const std::string& idHash) override {
    return withMaintainer(false, [&](Maintainer& m) {
      m.dropSession.start().bind(":id", idHash).run();
      return true;
    });
  }

 private:
  std::optional<std::vector<std::int64_t>> commit(const std::vector<PendingRecord>& batch) {
    Writer& w = writerConnection_;
    try {
      w.begin.start().run();
      std::vector<std::int64_t> ids;
      ids.reserve(batch.size());
      std::int64_t windowStart = recentWindowStart(std::time(nullptr), recentDays_);
      // Each school's summary once for the whole batch, then the records.
      BatchSchools grouped = schoolsOfBatch(batch);
      for (SchoolBatch& school : grouped.schools) upsertSchool(w, school, windowStart);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (faults_ && faults_->beforeInsert) faults_->beforeInsert(i);
        ids.push_back(insert(w, batch[i], grouped.schools[grouped.schoolOf[i]].id));
      }
      w.commit.start().run();
      return ids;
    } catch (const std::exception& error) {
      logStoreError(kBackend, std::string("commit: ") + error.what());
      rollBack(w);
      return std::nullopt;
    } catch (...) {
      logStoreError(kBackend, "commit: an unknown error");
      rollBack(w);
      return std::nullopt;
    }
  }

  // Ends a failed batch's transaction, whatever failed in it.
  static void rollBack(Writer& w) {
    w.upsertSchool.finish();
    try {
      w.rollback.start().run();
    } catch (const SqliteError&) {
      // Nothing is open when the failure was BEGIN itself.
    }
  }

  // While the writer fails: the check, quietly (the failure that began it
  // was logged).
  bool recover() {
    // After a failed sync only a restart, and SQLite's recovery, may serve.
    if (failedSync_.happened()) return false;
    try {
      return check();
    } catch (const SqliteError&) {
      return false;
    }
  }

  // The writer's look at the file while idle: a read of the schema table.
  bool check() {
    if (failedSync_.happened()) return false;
    Writer& w = writerConnection_;
    w.check.start();
    bool answered = w.check.step();
    w.check.finish();
    return answered;
  }

  // The ":column" parameter names of the count columns, made once.
  static const std::vector<std::string>& countParams() {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> all;
      for (const CountColumn& column : kCountColumns) all.push_back(":" + std::string(column.column));
      return all;
    }();
    return names;
  }

  static void upsertSchool(Writer& w, SchoolBatch& s, std::int64_t windowStart) {
    const std::vector<std::string>& params = countParams();
    w.upsertSchool.start()
        .bind(":key", s.schoolKey)
        .bind(":school", s.school)
        .bind(":records", s.records)
        .bind(":seen", s.lastSeen);
    for (std::size_t i = 0; i < kCountColumnCount; ++i) {
      w.upsertSchool.bind(params[i].c_str(), s.counts[i]);
    }
    w.upsertSchool.bind(":verdict", s.latestVerdict).bind(":window_start", windowStart);
    w.upsertSchool.bind(":notify_verdict", s.notify.verdict)
        .bind(":notify_health", s.notify.health)
        .bind(":told_health", s.notify.toldHealth)
        .bind(":told_verdict", s.notify.toldVerdict);
    if (!w.upsertSchool.step()) throw SqliteError("school upsert gave no id");
    s.id = w.upsertSchool.integer(0);
    w.upsertSchool.finish();
    for (const auto& [day, counts] : s.days) {
      w.upsertDay.start().bind(":school_id", s.id).bind(":day", day);
      for (std::size_t i = 0; i < kVerdictColumnCount; ++i) {
        w.upsertDay.bind(params[i].c_str(), counts[i]);
      }
      w.upsertDay.run();
    }
  }

  // The record's texts are bound without copies: the batch outlives the run.
  static std::int64_t insert(Writer& w, const PendingRecord& pending, std::int64_t schoolId) {
    const RecordToStore& r = pending.record;
    std::string carriers = encodeCarriers(r.derived.dnsCarriers);
    w.insertRecord.start()
        .bind(":received_at", pending.receivedAt)
        .bindBorrowed(":peer_ip", r.peerIP)
        .bindBorrowed(":school", r.data.School)
        .bindBorrowed(":local_ip", r.data.LocalIP)
        .bindBorrowed(":public_ip", r.data.PublicIP)
        .bindBorrowed(":configured_dns", r.data.ConfiguredDNS)
        .bindBorrowed(":interfaces_info", r.data.InterfacesInfo)
        .bindBorrowed(":routes", r.data.Routes)
        .bindBorrowed(":outbound_if", r.data.OutboundIF)
        .bindBorrowed(":c4_result", r.data.C4Result)
        .bind(":school_id", schoolId)
        .bindBorrowed(":school_key", r.derived.schoolKey)
        .bindBorrowed(":dns_carriers", carriers)
        .bindBorrowed(":public_carrier", r.derived.publicCarrier)
        .bindBorrowed(":verdict", r.derived.verdict)
        .bind(":ip_mismatch", std::int64_t{r.derived.ipMismatch ? 1 : 0})
        .bindBorrowed(":probe_dns", r.derived.probeDNS)
        .run();
    return w.connection.lastInsertId();
  }

  // Deletes up to one chunk of old records and lowers the summaries by what
  // they counted, in one transaction; the number deleted.
  static std::int64_t deleteChunk(Maintainer& m, std::int64_t cutoff) {
    m.begin.start().run();
    try {
      RetentionTally tally;
      m.oldRecords.start().bind(":cutoff", cutoff).bind(":limit", std::int64_t{kRetentionChunk});
      while (m.oldRecords.step()) {
        tally.add(m.oldRecords.integer(0), m.oldRecords.integer(1), m.oldRecords.text(2),
                  m.oldRecords.text(3), m.oldRecords.text(4));
      }
      m.oldRecords.finish();
      for (std::int64_t id : tally.ids()) m.deleteRecord.start().bind(":id", id).run();
      for (const auto& [schoolId, gone] : tally.perSchool()) {
        m.lowerSchool.start().bind(":id", schoolId).bind(":n", gone.records);
        for (std::size_t i = 0; i < kCountColumnCount; ++i) {
          m.lowerSchool.bind((":" + std::string(kCountColumns[i].column)).c_str(), gone.counts[i]);
        }
        m.lowerSchool.run();
        m.dropEmptySchool.start().bind(":id", schoolId).run();
      }
      m.commit.start().run();
      return static_cast<std::int64_t>(tally.ids().size());
    } catch (...) {
      m.oldRecords.finish();
      m.rollback.start().run();
      throw;
    }
  }

  template <typename Result, typename Work>
  Result withReader(Result failed, Work work) {
    try {
      return readers_.use([&](Reader& reader) -> Result {
        if (faults_ && faults_->beforeRead) faults_->beforeRead();
        return work(reader);
      });
    } catch (const SqliteError& error) {
      logStoreError(kBackend, std::string("read: ") + error.what());
      return failed;
    } catch (...) {
      failRead(kBackend);
    }
  }

  // For a list, where an empty answer would read as "none": the database's
  // failure is thrown as well, so that the caller answers 503.
  template <typename Result, typename Work>
  Result withReaderOrThrow(Work work) {
    std::optional<Result> read = withReader(
        std::optional<Result>{}, [&](Reader& reader) { return std::optional<Result>(work(reader)); });
    if (!read) throw StoreReadFailed("the store could not read");
    return std::move(*read);
  }

  template <typename Result, typename Work>
  Result withMaintainer(Result failed, Work work) {
    std::lock_guard lock(maintainerMutex_);
    try {
      return work(maintainer_);
    } catch (const SqliteError& error) {
      logStoreError(kBackend, std::string("write: ") + error.what());
      return failed;
    }
  }

  // Takes the days before the recent window out of the schools' recent
  // counts, once per window start (so about once a day): only the schools
  // with records on those days are touched.
  bool moveRecentWindowIfNeeded() {
    std::int64_t windowStart = recentWindowStart(now(), recentDays_);
    if (countedFrom_.load() == windowStart) return true;
    bool done = withMaintainer(false, [&](Maintainer& m) {
      m.begin.start().run();
      try {
        m.dropDaysFromRecent.start().bind(":window_start", windowStart).run();
        m.dropOldDays.start().bind(":window_start", windowStart).run();
        m.commit.start().run();
      } catch (...) {
        m.rollback.start().run();
        throw;
      }
      return true;
    });
    if (done) countedFrom_.store(windowStart);
    return done;
  }

  std::int64_t now() const { return clock_ ? clock_() : std::time(nullptr); }

  static HistoryRecord readHistory(const SqliteStatement& row) {
    HistoryRecord record{row.integer(0), row.text(1), row.text(2), row.text(3),
                         decodeCarriers(row.text(4))};
    if (record.probeDNS.empty()) record.probeDNS = probeDNS(row.text(5), row.text(6));
    return record;
  }

  const std::string path_;
  const int recentDays_;
  const std::function<std::int64_t()> clock_;
  std::atomic<std::int64_t> countedFrom_{-1};
  Writer writerConnection_;
  FailedSync failedSync_;            // a sync of the log or the database file failed
  SqliteCheckpointer checkpointer_;  // the writer connection's checkpoints
  SqliteLogSync logSync_;  // the writer's sync thread's alone
  std::mutex maintainerMutex_;
  Maintainer maintainer_;
  std::unique_ptr<NotificationOutbox> outbox_;
  ReaderPool<Reader> readers_;
  std::shared_ptr<const StoreFaults> faults_;
  GroupCommitWriter writer_;  // last: its thread starts when all else is ready
};

}  // namespace

std::unique_ptr<RecordStore> openSqliteStore(const std::string& path, const StoreOptions& options,
                                             std::string& why) {
  if (path.empty()) {
    why = "sqlite: needs a file name (sqlite:PATH)";
    return nullptr;
  }
  try {
    migrate(path, options.createMissing);
    return std::make_unique<SqliteStore>(path, options);
  } catch (const SqliteError& error) {
    why = "sqlite:" + path + ": " + error.what();
    return nullptr;
  }
}

}  // namespace netcheck::server
