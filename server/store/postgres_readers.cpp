/*
 * Serves the PostgreSQL store's reads by borrowing a pooled connection, running one of its
 * prepared statements and turning the result's rows into the store's types. The record and school
 * lists go through withReaderOrThrow; every other read goes through withReader with an empty
 * optional as its failure value. Statements take their parameters by position, so each method
 * pushes them in exactly the order of the statement's $N. PostgresRow lets backend-neutral readers
 * such as server::readRecord work on a PostgreSQL result.
 */
#include "store/postgres_readers.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "rules/probe_dns.h"
#include "store/guarded_calls.h"
#include "store/postgres_statements.h"
#include "store/region_coverage.h"
#include "store/school_queries.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"
#include "store/stored_rows.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kBackend = kPostgresBackend;

// One row of a result.
class PostgresRow final : public StoredRow {
 public:
  // Holds a reference to the result, so a row must not outlive the PostgresResult it reads. Every
  // use below is a temporary inside a loop over that result.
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

// Reads rows 0 to rows()-1 in the order the statement returned them, so the statement's ORDER BY
// carries through to the list.
std::vector<StoredRecord> readRecords(const PostgresResult& rows) {
  std::vector<StoredRecord> records;
  records.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) records.push_back(readRecord(rows, row));
  return records;
}

SchoolSummary readSchool(const PostgresResult& rows, int row) {
  return server::readSchool(PostgresRow(rows, row));
}

// Appends a scope's (or a region's) two parameters.
void addScope(std::vector<PostgresParam>& params, const RegionScope& scope) {
  // City goes first and district second, matching every statement that takes a scope as $N then
  // $N+1.
  params.push_back(scope.city);
  params.push_back(scope.district);
}

}  // namespace

// The pool gets openReader to open connections and stillOpen to test one. The lambda captures
// this, which holds because the pool is a member and is destroyed with the object.
PostgresReaders::PostgresReaders(std::string url, std::shared_ptr<const StoreFaults> faults)
    : url_(std::move(url)),
      faults_(std::move(faults)),
      readers_([this] { return openReader(); },
               [](PostgresConnection& c) { return c.stillOpen(); }) {}

// A reader plans each statement for its parameters: absent filters then
// drop out of the plan, and a deep page of the overview walks only its
// order's index (a plan made once for any parameters reads every school
// it skips).
std::unique_ptr<PostgresConnection> PostgresReaders::openReader() {
  // The connection is given every statement of postgresStatements(), so each name run below exists
  // on every reader.
  auto reader = std::make_unique<PostgresConnection>(url_, postgresStatements());
  reader->execute("SET plan_cache_mode = force_custom_plan");
  return reader;
}

template <typename Result, typename Work>
Result PostgresReaders::withReader(Result failed, Work work) {
  // Every caller passes an empty optional as `failed`. The backend's name, pool, faults and work
  // go to readFromPool, with PostgresError as its error type.
  return readFromPool<PostgresError>(kBackend, readers_, faults_, failed, work);
}

template <typename Result, typename Work>
Result PostgresReaders::withReaderOrThrow(Work work) {
  return readListFromPool<PostgresError, Result>(kBackend, readers_, faults_, work);
}

std::vector<StoredRecord> PostgresReaders::records(const RecordQuery& query) {
  return withReaderOrThrow<std::vector<StoredRecord>>([&](PostgresConnection& c) {
    // An absent `before` becomes the largest int64, so the statement's id < $1 passes every id.
    // These two values are $1 and $2 in all four statements.
    std::vector<PostgresParam> params = {
        numberParam(query.before.value_or(std::numeric_limits<std::int64_t>::max())),
        numberParam(clampLimit(query.limit))};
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
    // The scope must come after the filters, because each statement reads it from the next two
    // positions: $3-$4 with no filter, $4-$5 with one, $5-$6 with both.
    addScope(params, query.scope);
    return readRecords(c.run(statement, params));
  });
}

std::optional<StoredRecord> PostgresReaders::record(std::int64_t id, const RegionScope& scope) {
  return withReader(std::optional<StoredRecord>{}, [&](PostgresConnection& c) {
    PostgresResult rows = c.run("record_by_id", {numberParam(id), scope.city, scope.district});
    if (rows.rows() == 0) return std::optional<StoredRecord>{};
    return std::optional<StoredRecord>(readRecord(rows, 0));
  });
}

std::optional<std::vector<StoredRecord>> PostgresReaders::recordsAfter(std::int64_t afterId,
                                                                       int limit,
                                                                       const RegionScope& scope) {
  using Page = std::optional<std::vector<StoredRecord>>;
  return withReader(Page{}, [&](PostgresConnection& c) {
    // Ids rise from just above afterId, at most clampLimit(limit) of them. An empty page is an
    // empty list, not the empty optional.
    return Page(readRecords(c.run("records_after", {numberParam(afterId),
                                                    numberParam(clampLimit(limit)), scope.city,
                                                    scope.district})));
  });
}

std::vector<SchoolSummary> PostgresReaders::schools(const SchoolQuery& query) {
  return withReaderOrThrow<std::vector<SchoolSummary>>([&](PostgresConnection& c) {
    // Positions follow kSchoolSql: filters $1-$4, the limit $5 kept between 1 and 10001, the
    // offset $6 never below 0, then scope $7-$8 and region $9-$10.
    std::vector<PostgresParam> params = {query.verdict,
                                         query.carrier,
                                         query.search,
                                         query.latestVerdict,
                                         numberParam(std::clamp(query.limit, 1, 10001)),
                                         numberParam(std::max<std::int64_t>(query.offset, 0))};
    addScope(params, query.scope);
    addScope(params, query.region);
    // Keyset values start at $11 in keysetFields' order for this sort. The school key goes as text
    // and every other field as a number, matching kSchoolSql's casts.
    if (query.after) {
      for (KeysetField field : keysetFields(query.order)) {
        params.push_back(field == KeysetField::kSchoolKey
                             ? query.after->schoolKey
                             : numberParam(keysetNumber(*query.after, field)));
      }
    }
    PostgresResult rows = c.run(postgresSchoolPage(query.order, query.after.has_value()), params);
    std::vector<SchoolSummary> found;
    found.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) found.push_back(readSchool(rows, row));
    return found;
  });
}

std::optional<SchoolTotals> PostgresReaders::schoolTotals(const SchoolQuery& query) {
  return withReader(std::optional<SchoolTotals>{}, [&](PostgresConnection& c) {
    // A search walks the schools it matches; the filters alone read the
    // totals the database keeps.
    // A latest verdict walks them too.
    std::vector<PostgresParam> walk = {query.verdict, query.carrier, query.search,
                                       query.latestVerdict};
    addScope(walk, query.scope);
    addScope(walk, query.region);
    // The walk's parameters follow kTotalsSql: filters $1-$4, scope $5-$6, region $7-$8. The kept
    // totals take only the verdict and carrier, as $1 and $2.
    PostgresResult rows = totalsWalkSchools(query)
                              ? c.run("school_totals", walk)
                              : c.run("kept_totals", {query.verdict, query.carrier});
    SchoolTotals found;
    // addTotalsRow folds every row into one SchoolTotals, so no rows gives default totals rather
    // than an empty optional.
    for (int row = 0; row < rows.rows(); ++row) addTotalsRow(found, PostgresRow(rows, row));
    return std::optional(std::move(found));
  });
}

std::optional<SchoolSummary> PostgresReaders::school(std::int64_t id, const RegionScope& scope) {
  return withReader(std::optional<SchoolSummary>{}, [&](PostgresConnection& c) {
    PostgresResult rows = c.run("school", {numberParam(id), scope.city, scope.district});
    if (rows.rows() == 0) return std::optional<SchoolSummary>{};
    return std::optional<SchoolSummary>(readSchool(rows, 0));
  });
}

std::optional<std::vector<HistoryRecord>> PostgresReaders::schoolHistory(
    std::int64_t schoolId, std::int64_t sinceUnixSeconds, int limit, const RegionScope& scope) {
  return withReader(std::optional<std::vector<HistoryRecord>>{}, [&](PostgresConnection& c) {
    // The scope is checked on the school's row. An id outside it matches no school key, so the
    // result is an empty list.
    PostgresResult rows = c.run("school_history", {numberParam(schoolId),
                                                   numberParam(sinceUnixSeconds),
                                                   numberParam(limit), scope.city, scope.district});
    std::vector<HistoryRecord> found;
    for (int row = 0; row < rows.rows(); ++row) {
      HistoryRecord record{rows.integer(row, 0), rows.text(row, 1), rows.text(row, 2),
                           rows.text(row, 3), decodeCarriers(rows.text(row, 4))};
      // Columns 5 and 6 hold interfaces_info and outbound_if only when the stored probe_dns is
      // empty; otherwise the statement sends ''. The DNS is worked out from them only for those
      // rows.
      if (record.probeDNS.empty()) {
        record.probeDNS = probeDNS(rows.text(row, 5), rows.text(row, 6));
      }
      found.push_back(std::move(record));
    }
    return std::optional(std::move(found));
  });
}

std::optional<std::string> PostgresReaders::adminPasswordHash(const std::string& name) {
  return withReader(std::optional<std::string>{}, [&](PostgresConnection& c) {
    PostgresResult rows = c.run("admin_hash", {name});
    if (rows.rows() == 0) return std::optional<std::string>{};
    return std::optional<std::string>(rows.text(0, 0));
  });
}

std::optional<std::vector<AdminAccount>> PostgresReaders::admins() {
  return withReader(std::optional<std::vector<AdminAccount>>{}, [&](PostgresConnection& c) {
    // The current time is $1, so column 1 counts only sessions not yet expired.
    PostgresResult rows = c.run("admins", {numberParam(std::time(nullptr))});
    std::vector<AdminAccount> admins;
    for (int row = 0; row < rows.rows(); ++row) {
      admins.push_back({rows.text(row, 0), rows.integer(row, 1), storedScope(rows.text(row, 2))});
    }
    return std::optional(std::move(admins));
  });
}

std::optional<std::vector<ApiTokenInfo>> PostgresReaders::apiTokens() {
  return withReader(std::optional<std::vector<ApiTokenInfo>>{}, [&](PostgresConnection& c) {
    PostgresResult rows = c.run("api_tokens", {});
    std::vector<ApiTokenInfo> tokens;
    for (int row = 0; row < rows.rows(); ++row) {
      ApiTokenInfo token{rows.text(row, 0), rows.text(row, 1), rows.integer(row, 2), std::nullopt,
                         storedScope(rows.text(row, 4))};
      // The statement turns a missing last_used into -1, so any negative value leaves lastUsed
      // unset.
      if (rows.integer(row, 3) >= 0) token.lastUsed = rows.integer(row, 3);
      tokens.push_back(std::move(token));
    }
    return std::optional(std::move(tokens));
  });
}

std::optional<ApiToken> PostgresReaders::apiToken(const std::string& tokenId) {
  return withReader(std::optional<ApiToken>{}, [&](PostgresConnection& c) {
    PostgresResult rows = c.run("api_token", {tokenId});
    if (rows.rows() == 0) return std::optional<ApiToken>{};
    return std::optional<ApiToken>(
        ApiToken{rows.text(0, 0), rows.text(0, 1), storedScope(rows.text(0, 2))});
  });
}

std::optional<AdminSession> PostgresReaders::session(const std::string& idHash) {
  return withReader(std::optional<AdminSession>{}, [&](PostgresConnection& c) {
    PostgresResult rows = c.run("session", {idHash, numberParam(std::time(nullptr))});
    if (rows.rows() == 0) return std::optional<AdminSession>{};
    return std::optional<AdminSession>(AdminSession{rows.text(0, 0), rows.text(0, 1),
                                                    rows.integer(0, 2),
                                                    storedScope(rows.text(0, 3))});
  });
}

std::optional<std::vector<RegionCoverage>> PostgresReaders::regionCoverage(
    const RegionScope& scope, const RegionScope& region) {
  using Rows = std::optional<std::vector<RegionCoverage>>;
  return withReader(Rows{}, [&](PostgresConnection& c) {
    std::vector<PostgresParam> params;
    addScope(params, scope);
    addScope(params, region);
    // With a city chosen, coverage is per district within it; otherwise it is per city. Both
    // statements take scope $1-$2 and region $3-$4.
    PostgresResult rows = c.run(region.city ? "regions_by_district" : "regions_by_city", params);
    std::vector<RegionCoverage> found;
    for (int row = 0; row < rows.rows(); ++row) {
      found.push_back(readCoverage(PostgresRow(rows, row)));
    }
    return Rows(std::move(found));
  });
}

std::optional<std::vector<RegisteredSchool>> PostgresReaders::neverSeenSchools(
    const NeverSeenQuery& query) {
  using Rows = std::optional<std::vector<RegisteredSchool>>;
  return withReader(Rows{}, [&](PostgresConnection& c) {
    std::vector<PostgresParam> params;
    addScope(params, query.scope);
    addScope(params, query.region);
    // After the scope and region come the keyset's code as $5 and the limit as $6, kept between 1
    // and 10000.
    params.push_back(query.afterCode);
    params.push_back(numberParam(std::clamp(query.limit, 1, 10000)));
    PostgresResult rows = c.run("never_seen", params);
    std::vector<RegisteredSchool> found;
    for (int row = 0; row < rows.rows(); ++row) {
      found.push_back(readRegistered(PostgresRow(rows, row)));
    }
    return Rows(std::move(found));
  });
}

std::optional<std::vector<RegionScope>> PostgresReaders::regions(const RegionScope& scope) {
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

}  // namespace netcheck::server
