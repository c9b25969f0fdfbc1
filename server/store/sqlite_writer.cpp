#include "store/sqlite_writer.h"

#include <ctime>

#include "store/school_batch.h"
#include "store/school_queries.h"
#include "store/sqlite_connection.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {

// The writer's connection: inserts and the summary.
struct SqliteWriterConnection {
  explicit SqliteWriterConnection(const std::string& path)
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

namespace {

constexpr std::string_view kBackend = "sqlite";

// Ends a failed batch's transaction, whatever failed in it.
void rollBack(SqliteWriterConnection& w) {
  w.upsertSchool.finish();
  try {
    w.rollback.start().run();
  } catch (const SqliteError&) {
    // Nothing is open when the failure was BEGIN itself.
  }
}

// The ":column" parameter names of the count columns, made once.
const std::vector<std::string>& countParams() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const CountColumn& column : kCountColumns) all.push_back(":" + std::string(column.column));
    return all;
  }();
  return names;
}

void upsertSchool(SqliteWriterConnection& w, SchoolBatch& s, std::int64_t windowStart) {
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
std::int64_t insert(SqliteWriterConnection& w, const PendingRecord& pending,
                    std::int64_t schoolId) {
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

}  // namespace

SqliteWriter::SqliteWriter(const std::string& path, const StoreOptions& options)
    : recentDays_(options.recentDays),
      faults_(options.faults),
      writerConnection_(std::make_unique<SqliteWriterConnection>(path)),
      checkpointer_(path, writerConnection_->connection.handle(), failedSync_, options.faults),
      logSync_(writerConnection_->connection.handle(), failedSync_, options.faults),
      writer_(
          kBackend, options,
          [this](const std::vector<PendingRecord>& batch) { return commit(batch); },
          [this] { return recover(); }, [this] { return check(); },
          [this] { return logSync_.sync(); }) {}

SqliteWriter::~SqliteWriter() { writer_.close(); }

void SqliteWriter::submit(RecordToStore record,
                          std::function<void(std::optional<std::int64_t>)> done) {
  writer_.submit(std::move(record), std::move(done));
}

void SqliteWriter::close() { writer_.close(); }
bool SqliteWriter::healthy() { return !failedSync_.happened() && writer_.healthy(); }
std::size_t SqliteWriter::queued() const { return writer_.queued(); }
std::size_t SqliteWriter::capacity() const { return writer_.capacity(); }

std::optional<std::vector<std::int64_t>> SqliteWriter::commit(
    const std::vector<PendingRecord>& batch) {
  SqliteWriterConnection& w = *writerConnection_;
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

// While the writer fails: the check, quietly (the failure that began it
// was logged).
bool SqliteWriter::recover() {
  // After a failed sync only a restart, and SQLite's recovery, may serve.
  if (failedSync_.happened()) return false;
  try {
    return check();
  } catch (const SqliteError&) {
    return false;
  }
}

// The writer's look at the file while idle: a read of the schema table.
bool SqliteWriter::check() {
  if (failedSync_.happened()) return false;
  SqliteWriterConnection& w = *writerConnection_;
  w.check.start();
  bool answered = w.check.step();
  w.check.finish();
  return answered;
}

}  // namespace netcheck::server
