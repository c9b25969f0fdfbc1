/*
 * Answers the server's read queries from the SQLite file through a pool of SqliteReader objects,
 * each with its own connection and statements prepared once. Every public method borrows a reader
 * via withReader or withReaderOrThrow, binds its filters plus the account's scope, and steps the
 * rows. It converts them through SqliteRow into the shared row readers, then finishes the
 * statement so the next borrower can start it again. The SQL for schools, totals and regions comes
 * from shared builders, fed by kSchoolSql and kRegionSql with the parameter names bound here, so a
 * name changed on one side must change on the other.
 */
#include "store/sqlite_readers.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "rules/probe_dns.h"
#include "store/guarded_calls.h"
#include "store/region_coverage.h"
#include "store/region_sql.h"
#include "store/school_queries.h"
#include "store/sqlite_connection.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"
#include "store/stored_rows.h"

namespace netcheck::server {
namespace {

// Backend label for the pool helpers and their error logs.
constexpr std::string_view kBackend = "sqlite";

// The name of a keyset value's parameter.
const char* keysetName(KeysetField field) {
  // kId, and any value outside the listed fields, falls through to :after_id.
  switch (field) {
    case KeysetField::kLastSeen:
      return ":after_last_seen";
    case KeysetField::kRecentBad:
      return ":after_recent_bad";
    case KeysetField::kRecentRecords:
      return ":after_recent_records";
    case KeysetField::kRecords:
      return ":after_records";
    case KeysetField::kSchoolKey:
      return ":after_school_key";
    case KeysetField::kId:
      break;
  }
  return ":after_id";
}

// Parameter names and SQLite spellings handed to the shared school SQL builders. The keyset lambda
// ignores its int and returns keysetName's names, so the SQL it builds agrees with the binds in
// schools(). The ratio template divides by max(1, {n}), so the divisor is never below 1. The instr
// template is a substring test.
const SchoolSqlDialect kSchoolSql = {
    ":verdict",
    ":carrier",
    ":search",
    ":latest",
    ":limit",
    ":offset",
    [](KeysetField field, int) { return std::string(keysetName(field)); },
    "CAST({b} AS REAL) / max(1, {n})",
    "instr({h}, {n}) > 0",
    "school_key",
    ":scope_city",
    ":scope_district",
    ":region_city",
    ":region_district"};

// A record's school inside the account's scope, and a school row inside it.
const std::string kRecordInScope = rowInRegionSql(":scope_city", ":scope_district", "school_id");
// Used by the school lookup and by the history subquery, so both see only schools inside the bound
// scope.
const std::string kSchoolInScope = schoolInRegionSql(":scope_city", ":scope_district");

// Parameter names for the region coverage, never-seen and region list builders; :after and :limit
// page the never-seen list.
const RegionSqlDialect kRegionSql = {":scope_city", ":scope_district", ":region_city",
                                     ":region_district", ":after", ":limit", ""};

// Binds the account's scope and returns the statement so calls can chain.
SqliteStatement& bindScope(SqliteStatement& statement, const RegionScope& scope) {
  return statement.bind(":scope_city", scope.city).bind(":scope_district", scope.district);
}

// Binds the chosen region under names separate from the scope, so one statement can filter by
// both.
SqliteStatement& bindRegion(SqliteStatement& statement, const RegionScope& region) {
  return statement.bind(":region_city", region.city).bind(":region_district", region.district);
}

// A row of a stepped statement.
class SqliteRow final : public StoredRow {
 public:
  // Holds a reference, so a row is valid only while its statement sits on the current step.
  explicit SqliteRow(const SqliteStatement& statement) : statement_(statement) {}
  std::string text(int column) const override { return statement_.text(column); }
  std::int64_t integer(int column) const override { return statement_.integer(column); }
  // Any nonzero integer reads as true.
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

// Columns 5 and 6 are filled only when the row stored no probe_dns, so the fallback rebuilds
// probeDNS from interface data only for rows that lack it.
HistoryRecord readHistory(const SqliteStatement& row) {
  HistoryRecord record{row.integer(0), row.text(1), row.text(2), row.text(3),
                       decodeCarriers(row.text(4))};
  if (record.probeDNS.empty()) record.probeDNS = probeDNS(row.text(5), row.text(6));
  return record;
}

}  // namespace

// A connection for reads, with its statements prepared once.
struct SqliteReader {
  // Prepares every read statement on its connection once. The record selects page newest-first
  // below :before or oldest-first above :after, each filtered by kRecordInScope. The history
  // select gets the school's key through a subquery limited to the scope, so a school outside it
  // yields no rows rather than an error.
  explicit SqliteReader(const std::string& path)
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

  // Declared first, so it is opened before the statements that take its handle and closed after
  // them.
  SqliteConnection connection;
  SqliteStatement recordsAll, recordsBySchool, recordsByVerdict, recordsBySchoolAndVerdict;
  SqliteStatement recordById, recordsAfter;
  // A page of schools for each order, without and with a keyset.
  std::vector<std::unique_ptr<SqliteStatement>> schoolPages;
  SqliteStatement schoolTotals, keptTotals, school, history;
  SqliteStatement regionsByCity, regionsByDistrict, neverSeen, regionList;

  // Picks the statement prepareSchoolPages pushed for this order: index order * 2, plus 1 with a
  // keyset, so the order with value 2 and a keyset is entry 5. This holds only while kSchoolOrders
  // lists orders by their enum values from zero.
  SqliteStatement& schoolPage(SchoolOrder order, bool after) {
    return *schoolPages[static_cast<std::size_t>(order) * 2 + (after ? 1 : 0)];
  }

  static std::vector<std::unique_ptr<SqliteStatement>> prepareSchoolPages(
      SqliteConnection& connection) {
    std::vector<std::unique_ptr<SqliteStatement>> pages;
    // Pushes the plain page and then the keyset page for each order, which is the layout
    // schoolPage indexes.
    for (SchoolOrder order : kSchoolOrders) {
      for (bool after : {false, true}) {
        pages.push_back(std::make_unique<SqliteStatement>(connection.handle(),
                                                          schoolPageSql(kSchoolSql, order, after)));
      }
    }
    return pages;
  }
  SqliteStatement adminHash, apiToken, admins, apiTokens, session;
};

// The pool builds readers through this lambda, each opening its own connection to path_.
SqliteReaders::SqliteReaders(std::string path, std::shared_ptr<const StoreFaults> faults)
    : path_(std::move(path)),
      faults_(std::move(faults)),
      readers_([this] { return std::make_unique<SqliteReader>(path_); }) {}

SqliteReaders::~SqliteReaders() = default;

template <typename Result, typename Work>
Result SqliteReaders::withReader(Result failed, Work work) {
  // Passes failed on to readFromPool as the result for a failed read.
  return readFromPool<SqliteError>(kBackend, readers_, faults_, failed, work);
}

template <typename Result, typename Work>
Result SqliteReaders::withReaderOrThrow(Work work) {
  // Takes no fallback value; readListFromPool gets only the result type.
  return readListFromPool<SqliteError, Result>(kBackend, readers_, faults_, work);
}

// Picks one of four statements by which of schoolKey and verdict are set; a verdict alone uses
// recordsByVerdict. With no before, the int64 maximum starts the page at the newest record.
std::vector<StoredRecord> SqliteReaders::records(const RecordQuery& query) {
  return withReaderOrThrow<std::vector<StoredRecord>>([&](SqliteReader& reader) {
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

// An id outside the scope, a missing id and a failed read all give nullopt.
std::optional<StoredRecord> SqliteReaders::record(std::int64_t id, const RegionScope& scope) {
  return withReader(std::optional<StoredRecord>{}, [&](SqliteReader& reader) {
    bindScope(reader.recordById.start().bind(":id", id), scope);
    std::optional<StoredRecord> found;
    if (reader.recordById.step()) found = readRecord(reader.recordById);
    reader.recordById.finish();
    return found;
  });
}

// Returns records with ids above afterId in ascending order, for reading forward from a known id.
std::optional<std::vector<StoredRecord>> SqliteReaders::recordsAfter(std::int64_t afterId,
                                                                     int limit,
                                                                     const RegionScope& scope) {
  using Page = std::optional<std::vector<StoredRecord>>;
  return withReader(Page{}, [&](SqliteReader& r) {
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

// The limit is clamped to 1 through 10001 and the offset to at least 0: a limit of 0 becomes 1,
// 50000 becomes 10001, and an offset of -5 becomes 0. With a keyset, each field of the order is
// bound from query.after, the school key as text and the rest as numbers.
std::vector<SchoolSummary> SqliteReaders::schools(const SchoolQuery& query) {
  return withReaderOrThrow<std::vector<SchoolSummary>>([&](SqliteReader& reader) {
    std::vector<SchoolSummary> found;
    SqliteStatement& page = reader.schoolPage(query.order, query.after.has_value());
    page.start()
        .bind(":verdict", query.verdict)
        .bind(":carrier", query.carrier)
        .bind(":search", query.search)
        .bind(":latest", query.latestVerdict)
        .bind(":limit", static_cast<std::int64_t>(std::clamp(query.limit, 1, 10001)))
        .bind(":offset", std::max<std::int64_t>(query.offset, 0));
    bindScope(page, query.scope);
    bindRegion(page, query.region);
    if (query.after) {
      for (KeysetField field : keysetFields(query.order)) {
        if (field == KeysetField::kSchoolKey) {
          page.bind(keysetName(field), query.after->schoolKey);
        } else {
          page.bind(keysetName(field), keysetNumber(*query.after, field));
        }
      }
    }
    while (page.step()) found.push_back(readSchool(page));
    page.finish();
    return found;
  });
}

std::optional<SchoolTotals> SqliteReaders::schoolTotals(const SchoolQuery& query) {
  return withReader(std::optional<SchoolTotals>{}, [&](SqliteReader& reader) {
    // A search or a latest verdict walks the schools it matches; the
    // other filters alone read the totals the database keeps.
    bool walk = totalsWalkSchools(query);
    SqliteStatement& totals = walk ? reader.schoolTotals : reader.keptTotals;
    // The kept totals take only verdict and carrier; scope and region are bound on the walking
    // statement alone.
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

// A missing id, one outside the scope, or a failed read gives nullopt.
std::optional<SchoolSummary> SqliteReaders::school(std::int64_t id, const RegionScope& scope) {
  return withReader(std::optional<SchoolSummary>{}, [&](SqliteReader& reader) {
    std::optional<SchoolSummary> found;
    bindScope(reader.school.start().bind(":id", id), scope);
    if (reader.school.step()) found = readSchool(reader.school);
    reader.school.finish();
    return found;
  });
}

// The limit is bound as given. A school outside the scope makes the subquery null, so the result
// is an empty list, not nullopt.
std::optional<std::vector<HistoryRecord>> SqliteReaders::schoolHistory(
    std::int64_t schoolId, std::int64_t sinceUnixSeconds, int limit, const RegionScope& scope) {
  return withReader(std::optional<std::vector<HistoryRecord>>{}, [&](SqliteReader& reader) {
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

// An unknown name and a failed read both give nullopt.
std::optional<std::string> SqliteReaders::adminPasswordHash(const std::string& name) {
  return withReader(std::optional<std::string>{}, [&](SqliteReader& reader) {
    std::optional<std::string> hash;
    reader.adminHash.start().bind(":name", name);
    if (reader.adminHash.step()) hash = reader.adminHash.text(0);
    reader.adminHash.finish();
    return hash;
  });
}

std::optional<std::vector<AdminAccount>> SqliteReaders::admins() {
  return withReader(std::optional<std::vector<AdminAccount>>{}, [&](SqliteReader& reader) {
    std::vector<AdminAccount> admins;
    // The current time limits the session count to unexpired sessions.
    reader.admins.start().bind(":now", static_cast<std::int64_t>(std::time(nullptr)));
    while (reader.admins.step()) {
      admins.push_back({reader.admins.text(0), reader.admins.integer(1),
                        storedScope(reader.admins.text(2))});
    }
    reader.admins.finish();
    return std::optional(std::move(admins));
  });
}

std::optional<std::vector<ApiTokenInfo>> SqliteReaders::apiTokens() {
  return withReader(std::optional<std::vector<ApiTokenInfo>>{}, [&](SqliteReader& reader) {
    std::vector<ApiTokenInfo> tokens;
    reader.apiTokens.start();
    while (reader.apiTokens.step()) {
      ApiTokenInfo token{reader.apiTokens.text(0), reader.apiTokens.text(1),
                         reader.apiTokens.integer(2), std::nullopt,
                         storedScope(reader.apiTokens.text(4))};
      // The SQL turns a null last_used into -1, so a negative value leaves lastUsed empty.
      if (reader.apiTokens.integer(3) >= 0) token.lastUsed = reader.apiTokens.integer(3);
      tokens.push_back(std::move(token));
    }
    reader.apiTokens.finish();
    return std::optional(std::move(tokens));
  });
}

// Looks a token up by its id; the SQL returns an empty string when no scope is stored, before
// storedScope reads it.
std::optional<ApiToken> SqliteReaders::apiToken(const std::string& tokenId) {
  return withReader(std::optional<ApiToken>{}, [&](SqliteReader& reader) {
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

// The join drops sessions whose administrator is gone, and expires_at must be later than the
// current time, so both cases give nullopt.
std::optional<AdminSession> SqliteReaders::session(const std::string& idHash) {
  return withReader(std::optional<AdminSession>{}, [&](SqliteReader& reader) {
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

std::optional<std::vector<RegionCoverage>> SqliteReaders::regionCoverage(
    const RegionScope& scope, const RegionScope& region) {
  using Rows = std::optional<std::vector<RegionCoverage>>;
  return withReader(Rows{}, [&](SqliteReader& reader) {
    // With a city chosen, rows are per district of that city; without one, rows are per city.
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

std::optional<std::vector<RegisteredSchool>> SqliteReaders::neverSeenSchools(
    const NeverSeenQuery& query) {
  using Rows = std::optional<std::vector<RegisteredSchool>>;
  // Pages by code after afterCode; the limit is clamped to 1 through 10000, so 0 becomes 1.
  return withReader(Rows{}, [&](SqliteReader& reader) {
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

// Lists the city and district pairs within the scope.
std::optional<std::vector<RegionScope>> SqliteReaders::regions(const RegionScope& scope) {
  using Rows = std::optional<std::vector<RegionScope>>;
  return withReader(Rows{}, [&](SqliteReader& reader) {
    SqliteStatement& rows = reader.regionList;
    bindScope(rows.start(), scope);
    std::vector<RegionScope> found;
    while (rows.step()) found.push_back(RegionScope{rows.text(0), rows.text(1)});
    rows.finish();
    return Rows(std::move(found));
  });
}

}  // namespace netcheck::server
