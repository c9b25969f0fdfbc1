#include "store/sqlite_store.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "migrations/migrations.h"
#include "store/group_commit_writer.h"
#include "store/sqlite_connection.h"
#include "store/stored_fields.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kBackend = "sqlite";
constexpr std::size_t kIdleReaders = 8;
constexpr int kRetentionChunk = 2000;
constexpr int kExportChunk = 1000;

std::string recordSelect(std::string_view where) {
  return "SELECT " + std::string(kRecordColumns) + " FROM records " + std::string(where);
}

StoredRecord readRecord(const SqliteStatement& row) {
  StoredRecord record;
  record.id = row.integer(0);
  record.receivedAt = formatUtc(row.integer(1));
  record.peerIP = row.text(2);
  record.data.School = row.text(3);
  record.data.LocalIP = row.text(4);
  record.data.PublicIP = row.text(5);
  record.data.ConfiguredDNS = row.text(6);
  record.data.InterfacesInfo = row.text(7);
  record.data.Routes = row.text(8);
  record.data.OutboundIF = row.text(9);
  record.data.C4Result = row.text(10);
  record.derived.schoolKey = row.text(11);
  record.derived.dnsCarriers = decodeCarriers(row.text(12));
  record.derived.publicCarrier = row.text(13);
  record.derived.verdict = row.text(14);
  record.derived.ipMismatch = row.integer(15) != 0;
  return record;
}

SchoolSummary readSchool(const SqliteStatement& row) {
  SchoolSummary summary;
  summary.id = row.integer(0);
  summary.school = row.text(1);
  summary.schoolKey = row.text(2);
  summary.records = row.integer(3);
  summary.lastSeen = formatUtc(row.integer(4));
  for (std::string_view verdict : kVerdicts) summary.verdicts[std::string(verdict)] = 0;
  return summary;
}

constexpr std::string_view kSchoolColumns = "id, school, school_key, records, last_seen";

// A connection for reads, with its statements prepared once.
struct Reader {
  explicit Reader(const std::string& path)
      : connection(path, false),
        begin(connection.handle(), "BEGIN"),
        commit(connection.handle(), "COMMIT"),
        ping(connection.handle(), "SELECT 1"),
        recordsAll(connection.handle(),
                   recordSelect("WHERE id < :before ORDER BY id DESC LIMIT :limit")),
        recordsBySchool(connection.handle(),
                        recordSelect("WHERE school_key = :school AND id < :before "
                                     "ORDER BY id DESC LIMIT :limit")),
        recordsByVerdict(connection.handle(),
                         recordSelect("WHERE verdict = :verdict AND id < :before "
                                      "ORDER BY id DESC LIMIT :limit")),
        recordsBySchoolAndVerdict(
            connection.handle(),
            recordSelect("WHERE school_key = :school AND verdict = :verdict AND id < :before "
                         "ORDER BY id DESC LIMIT :limit")),
        recordById(connection.handle(), recordSelect("WHERE id = :id")),
        recordsAfter(connection.handle(),
                     recordSelect("WHERE id > :after ORDER BY id LIMIT :limit")),
        schools(connection.handle(),
                "SELECT " + std::string(kSchoolColumns) +
                    " FROM schools s"
                    " WHERE (:verdict IS NULL OR EXISTS (SELECT 1 FROM school_counts c"
                    "   WHERE c.school_id = s.id AND c.kind = 'verdict' AND c.label = :verdict))"
                    " AND (:carrier IS NULL OR EXISTS (SELECT 1 FROM school_counts c"
                    "   WHERE c.school_id = s.id AND c.kind IN ('public', 'dns')"
                    "   AND c.label = :carrier))"
                    " AND (:search IS NULL OR instr(s.school_key, :search) > 0"
                    "   OR instr(s.school, :search) > 0)"
                    " ORDER BY s.last_seen DESC, s.id DESC"),
        allCounts(connection.handle(),
                  "SELECT school_id, kind, label, count FROM school_counts WHERE count > 0"),
        school(connection.handle(),
               "SELECT " + std::string(kSchoolColumns) + " FROM schools WHERE id = :id"),
        schoolCounts(connection.handle(),
                     "SELECT school_id, kind, label, count FROM school_counts"
                     " WHERE school_id = :id AND count > 0"),
        adminHash(connection.handle(), "SELECT password_hash FROM admins WHERE name = :name"),
        apiToken(connection.handle(), "SELECT name, hash FROM api_tokens WHERE token_id = :id"),
        session(connection.handle(),
                "SELECT user_name, csrf_token, expires_at FROM sessions"
                " WHERE id_hash = :id AND expires_at > :now") {}

  SqliteConnection connection;
  SqliteStatement begin, commit, ping;
  SqliteStatement recordsAll, recordsBySchool, recordsByVerdict, recordsBySchoolAndVerdict;
  SqliteStatement recordById, recordsAfter;
  SqliteStatement schools, allCounts, school, schoolCounts;
  SqliteStatement adminHash, apiToken, session;
};

// The writer's connection: inserts and the summary.
struct Writer {
  explicit Writer(const std::string& path)
      : connection(path, false),
        begin(connection.handle(), "BEGIN IMMEDIATE"),
        commit(connection.handle(), "COMMIT"),
        rollback(connection.handle(), "ROLLBACK"),
        upsertSchool(connection.handle(),
                     "INSERT INTO schools (school_key, school, records, last_seen)"
                     " VALUES (:key, :school, 1, :seen)"
                     " ON CONFLICT (school_key) DO UPDATE SET school = excluded.school,"
                     " records = records + 1, last_seen = max(last_seen, excluded.last_seen)"
                     " RETURNING id"),
        insertRecord(connection.handle(),
                     "INSERT INTO records (received_at, peer_ip, school, local_ip, public_ip,"
                     " configured_dns, interfaces_info, routes, outbound_if, c4_result,"
                     " school_id, school_key, dns_carriers, public_carrier, verdict, ip_mismatch)"
                     " VALUES (:received_at, :peer_ip, :school, :local_ip, :public_ip,"
                     " :configured_dns, :interfaces_info, :routes, :outbound_if, :c4_result,"
                     " :school_id, :school_key, :dns_carriers, :public_carrier, :verdict,"
                     " :ip_mismatch)"),
        upsertCount(connection.handle(),
                    "INSERT INTO school_counts (school_id, kind, label, count)"
                    " VALUES (:school_id, :kind, :label, 1)"
                    " ON CONFLICT (school_id, kind, label) DO UPDATE SET count = count + 1") {
    // FULL: the WAL is synced at every commit, so an acknowledged record
    // survives a power loss too; group commit makes that one fsync a batch.
    connection.execute("PRAGMA synchronous = FULL");
  }

  SqliteConnection connection;
  SqliteStatement begin, commit, rollback, upsertSchool, insertRecord, upsertCount;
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
        lowerSchool(connection.handle(),
                    "UPDATE schools SET records = records - :n WHERE id = :id"),
        lowerCount(connection.handle(),
                   "UPDATE school_counts SET count = count - :n"
                   " WHERE school_id = :id AND kind = :kind AND label = :label"),
        dropEmptyCounts(connection.handle(),
                        "DELETE FROM school_counts WHERE school_id = :id AND (count <= 0"
                        " OR school_id IN (SELECT id FROM schools WHERE id = :id"
                        " AND records <= 0))"),
        dropEmptySchool(connection.handle(), "DELETE FROM schools WHERE id = :id AND records <= 0"),
        setAdmin(connection.handle(),
                 "INSERT INTO admins (name, password_hash) VALUES (:name, :hash)"
                 " ON CONFLICT (name) DO UPDATE SET password_hash = excluded.password_hash"),
        addToken(connection.handle(),
                 "INSERT INTO api_tokens (token_id, name, hash) VALUES (:id, :name, :hash)"),
        dropExpiredSessions(connection.handle(), "DELETE FROM sessions WHERE expires_at <= :now"),
        addSession(connection.handle(),
                   "INSERT OR REPLACE INTO sessions (id_hash, user_name, csrf_token, expires_at)"
                   " VALUES (:id, :user, :csrf, :expires)"),
        dropSession(connection.handle(), "DELETE FROM sessions WHERE id_hash = :id") {}

  SqliteConnection connection;
  SqliteStatement begin, commit, rollback;
  SqliteStatement oldRecords, deleteRecord, lowerSchool, lowerCount, dropEmptyCounts,
      dropEmptySchool;
  SqliteStatement setAdmin, addToken, dropExpiredSessions, addSession, dropSession;
};

// Creates the schema or brings it up to date, in one transaction.
void migrate(const std::string& path) {
  SqliteConnection connection(path, true);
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
        writerConnection_(path_),
        maintainer_(path_),
        writer_(
            options, [this](const std::vector<PendingRecord>& batch) { return commit(batch); },
            [] { return true; }) {}

  ~SqliteStore() override { writer_.close(); }

  void storeRecord(RecordToStore record,
                   std::function<void(std::optional<std::int64_t>)> done) override {
    writer_.submit(std::move(record), std::move(done));
  }

  void close() override { writer_.close(); }

  bool healthy() override {
    if (writer_.failing()) return false;
    return withReader(false, [](Reader& reader) {
      reader.ping.start();
      bool answered = reader.ping.step();
      reader.ping.finish();
      return answered;
    });
  }

  std::vector<StoredRecord> records(const RecordQuery& query) override {
    return withReader(std::vector<StoredRecord>{}, [&](Reader& reader) {
      SqliteStatement& statement =
          query.schoolKey
              ? (query.verdict ? reader.recordsBySchoolAndVerdict : reader.recordsBySchool)
              : (query.verdict ? reader.recordsByVerdict : reader.recordsAll);
      statement.start()
          .bind(":school", query.schoolKey)
          .bind(":verdict", query.verdict)
          .bind(":before", query.before.value_or(std::numeric_limits<std::int64_t>::max()))
          .bind(":limit", static_cast<std::int64_t>(clampLimit(query.limit)));
      std::vector<StoredRecord> found;
      while (statement.step()) found.push_back(readRecord(statement));
      statement.finish();
      return found;
    });
  }

  std::optional<StoredRecord> record(std::int64_t id) override {
    return withReader(std::optional<StoredRecord>{}, [&](Reader& reader) {
      reader.recordById.start().bind(":id", id);
      std::optional<StoredRecord> found;
      if (reader.recordById.step()) found = readRecord(reader.recordById);
      reader.recordById.finish();
      return found;
    });
  }

  void forEachRecord(const std::function<void(const StoredRecord&)>& visit) override {
    // In chunks, each its own read, so that a slow reader does not pin one
    // snapshot of the WAL for the whole export.
    std::int64_t after = 0;
    for (;;) {
      std::vector<StoredRecord> chunk = withReader(std::vector<StoredRecord>{}, [&](Reader& r) {
        r.recordsAfter.start().bind(":after", after).bind(":limit", std::int64_t{kExportChunk});
        std::vector<StoredRecord> found;
        while (r.recordsAfter.step()) found.push_back(readRecord(r.recordsAfter));
        r.recordsAfter.finish();
        return found;
      });
      for (const StoredRecord& record : chunk) visit(record);
      if (chunk.size() < static_cast<std::size_t>(kExportChunk)) return;
      after = chunk.back().id;
    }
  }

  std::vector<SchoolSummary> schools(const SchoolQuery& query) override {
    return withReader(std::vector<SchoolSummary>{}, [&](Reader& reader) {
      std::vector<SchoolSummary> found;
      std::unordered_map<std::int64_t, std::size_t> byId;
      reader.begin.start().run();
      try {
        reader.schools.start()
            .bind(":verdict", query.verdict)
            .bind(":carrier", query.carrier)
            .bind(":search", query.search);
        while (reader.schools.step()) {
          found.push_back(readSchool(reader.schools));
          byId.emplace(found.back().id, found.size() - 1);
        }
        reader.schools.finish();
        reader.allCounts.start();
        while (reader.allCounts.step()) {
          auto at = byId.find(reader.allCounts.integer(0));
          if (at == byId.end()) continue;
          addCount(found[at->second], reader.allCounts.text(1), reader.allCounts.text(2),
                   reader.allCounts.integer(3));
        }
        reader.allCounts.finish();
      } catch (...) {
        reader.schools.finish();
        reader.allCounts.finish();
        reader.commit.start().run();
        throw;
      }
      reader.commit.start().run();
      return found;
    });
  }

  std::optional<SchoolSummary> school(std::int64_t id) override {
    return withReader(std::optional<SchoolSummary>{}, [&](Reader& reader) {
      std::optional<SchoolSummary> found;
      reader.begin.start().run();
      try {
        reader.school.start().bind(":id", id);
        if (reader.school.step()) found = readSchool(reader.school);
        reader.school.finish();
        if (found) {
          reader.schoolCounts.start().bind(":id", id);
          while (reader.schoolCounts.step()) {
            addCount(*found, reader.schoolCounts.text(1), reader.schoolCounts.text(2),
                     reader.schoolCounts.integer(3));
          }
          reader.schoolCounts.finish();
        }
      } catch (...) {
        reader.school.finish();
        reader.schoolCounts.finish();
        reader.commit.start().run();
        throw;
      }
      reader.commit.start().run();
      return found;
    });
  }

  std::int64_t deleteRecordsBefore(std::int64_t cutoffUnixSeconds) override {
    std::int64_t deleted = 0;
    for (;;) {
      std::optional<std::int64_t> chunk =
          withMaintainer(std::optional<std::int64_t>{},
                         [&](Maintainer& m) { return deleteChunk(m, cutoffUnixSeconds); });
      if (!chunk) return deleted;
      deleted += *chunk;
      if (*chunk < kRetentionChunk) return deleted;
    }
  }

  bool setAdminPassword(const std::string& name, const std::string& passwordHash) override {
    return withMaintainer(false, [&](Maintainer& m) {
      m.setAdmin.start().bind(":name", name).bind(":hash", passwordHash).run();
      return true;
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
      m.addToken.run();
      return true;
    });
  }

  std::optional<ApiToken> apiToken(const std::string& tokenId) override {
    return withReader(std::optional<ApiToken>{}, [&](Reader& reader) {
      std::optional<ApiToken> token;
      reader.apiToken.start().bind(":id", tokenId);
      if (reader.apiToken.step()) {
        token = ApiToken{reader.apiToken.text(0), reader.apiToken.text(1)};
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
        found =
            AdminSession{reader.session.text(0), reader.session.text(1), reader.session.integer(2)};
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
      for (const PendingRecord& pending : batch) ids.push_back(insert(w, pending));
      w.commit.start().run();
      return ids;
    } catch (const SqliteError& error) {
      logStoreError(kBackend, std::string("commit: ") + error.what());
      try {
        w.rollback.start().run();
      } catch (const SqliteError&) {
        // Nothing is open when the failure was BEGIN itself.
      }
      return std::nullopt;
    }
  }

  static std::int64_t insert(Writer& w, const PendingRecord& pending) {
    const RecordToStore& r = pending.record;
    w.upsertSchool.start()
        .bind(":key", r.derived.schoolKey)
        .bind(":school", r.data.School)
        .bind(":seen", pending.receivedAt);
    if (!w.upsertSchool.step()) throw SqliteError("school upsert gave no id");
    std::int64_t schoolId = w.upsertSchool.integer(0);
    w.upsertSchool.finish();
    w.insertRecord.start()
        .bind(":received_at", pending.receivedAt)
        .bind(":peer_ip", r.peerIP)
        .bind(":school", r.data.School)
        .bind(":local_ip", r.data.LocalIP)
        .bind(":public_ip", r.data.PublicIP)
        .bind(":configured_dns", r.data.ConfiguredDNS)
        .bind(":interfaces_info", r.data.InterfacesInfo)
        .bind(":routes", r.data.Routes)
        .bind(":outbound_if", r.data.OutboundIF)
        .bind(":c4_result", r.data.C4Result)
        .bind(":school_id", schoolId)
        .bind(":school_key", r.derived.schoolKey)
        .bind(":dns_carriers", encodeCarriers(r.derived.dnsCarriers))
        .bind(":public_carrier", r.derived.publicCarrier)
        .bind(":verdict", r.derived.verdict)
        .bind(":ip_mismatch", std::int64_t{r.derived.ipMismatch ? 1 : 0})
        .run();
    std::int64_t id = w.connection.lastInsertId();
    for (const CountKey& key :
         countKeys(r.derived.verdict, r.derived.publicCarrier, r.derived.dnsCarriers)) {
      w.upsertCount.start()
          .bind(":school_id", schoolId)
          .bind(":kind", key.kind)
          .bind(":label", key.label)
          .run();
    }
    return id;
  }

  // Deletes up to one chunk of old records and lowers the summaries by what
  // they counted, in one transaction; the number deleted.
  static std::int64_t deleteChunk(Maintainer& m, std::int64_t cutoff) {
    m.begin.start().run();
    try {
      std::vector<std::int64_t> ids;
      std::map<std::int64_t, std::int64_t> perSchool;
      std::map<std::pair<std::int64_t, CountKey>, std::int64_t> perCount;
      m.oldRecords.start().bind(":cutoff", cutoff).bind(":limit", std::int64_t{kRetentionChunk});
      while (m.oldRecords.step()) {
        ids.push_back(m.oldRecords.integer(0));
        std::int64_t schoolId = m.oldRecords.integer(1);
        perSchool[schoolId] += 1;
        for (const CountKey& key : countKeys(m.oldRecords.text(2), m.oldRecords.text(3),
                                             decodeCarriers(m.oldRecords.text(4)))) {
          perCount[{schoolId, key}] += 1;
        }
      }
      m.oldRecords.finish();
      for (std::int64_t id : ids) m.deleteRecord.start().bind(":id", id).run();
      for (const auto& [key, n] : perCount) {
        m.lowerCount.start()
            .bind(":n", n)
            .bind(":id", key.first)
            .bind(":kind", key.second.kind)
            .bind(":label", key.second.label)
            .run();
      }
      for (const auto& [schoolId, n] : perSchool) {
        m.lowerSchool.start().bind(":n", n).bind(":id", schoolId).run();
        m.dropEmptyCounts.start().bind(":id", schoolId).run();
        m.dropEmptySchool.start().bind(":id", schoolId).run();
      }
      m.commit.start().run();
      return static_cast<std::int64_t>(ids.size());
    } catch (...) {
      m.oldRecords.finish();
      m.rollback.start().run();
      throw;
    }
  }

  template <typename Result, typename Work>
  Result withReader(Result failed, Work work) {
    std::unique_ptr<Reader> reader;
    try {
      reader = takeReader();
      Result result = work(*reader);
      giveBack(std::move(reader));
      return result;
    } catch (const SqliteError& error) {
      logStoreError(kBackend, std::string("read: ") + error.what());
      return failed;
    }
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

  std::unique_ptr<Reader> takeReader() {
    {
      std::lock_guard lock(readersMutex_);
      if (!idleReaders_.empty()) {
        std::unique_ptr<Reader> reader = std::move(idleReaders_.back());
        idleReaders_.pop_back();
        return reader;
      }
    }
    return std::make_unique<Reader>(path_);
  }

  void giveBack(std::unique_ptr<Reader> reader) {
    std::lock_guard lock(readersMutex_);
    if (idleReaders_.size() < kIdleReaders) idleReaders_.push_back(std::move(reader));
  }

  const std::string path_;
  Writer writerConnection_;
  std::mutex maintainerMutex_;
  Maintainer maintainer_;
  std::mutex readersMutex_;
  std::vector<std::unique_ptr<Reader>> idleReaders_;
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
    migrate(path);
    return std::make_unique<SqliteStore>(path, options);
  } catch (const SqliteError& error) {
    why = "sqlite:" + path + ": " + error.what();
    return nullptr;
  }
}

}  // namespace netcheck::server
