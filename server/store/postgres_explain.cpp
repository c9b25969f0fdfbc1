/*
 * Prints PostgreSQL plans for the program's main prepared statements so their cost on a real
 * database can be inspected. It first checks that the schema version equals the number of
 * migrations, then opens a connection with every statement prepared. It picks a sample school and
 * runs EXPLAIN ANALYZE on totals and page queries for each filter, order and page position, then
 * on the single-school and record queries, writing each plan to `out`. Any PostgresError ends it
 * with false and the reason in `why`.
 */
#include <limits>
#include <ostream>
#include <utility>

#include "migrations/migrations.h"
#include "store/postgres_connection.h"
#include "store/postgres_statements.h"
#include "store/school_queries.h"
#include "store/postgres_store.h"

namespace netcheck::server {
namespace {

// A value of this program's (or the database's own) as an SQL literal.
std::string literal(const PostgresParam& value) {
  // An absent parameter becomes the bare keyword NULL, not a quoted string.
  if (!value) return "NULL";
  std::string quoted = "'";
  for (char c : *value) {
    quoted += c;
    // Each single quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

void explainStatement(PostgresConnection& c, std::ostream& out, const std::string& title,
                      const char* statement, const std::vector<PostgresParam>& params) {
  // ANALYZE really executes the statement, so the plan shows actual rows and timings. With
  // statement "school" and params {"7", NULL}, this builds EXECUTE school('7', NULL).
  std::string sql = std::string("EXPLAIN (ANALYZE, BUFFERS) EXECUTE ") + statement + "(";
  for (std::size_t i = 0; i < params.size(); ++i) sql += (i > 0 ? ", " : "") + literal(params[i]);
  sql += ")";
  out << "-- " << title << ": " << statement << "\n";
  PostgresResult plan = c.query(sql);
  // Each row's first column holds one line of the plan.
  for (int row = 0; row < plan.rows(); ++row) out << plan.text(row, 0) << "\n";
  out << "\n";
}

}  // namespace

bool explainOverview(const std::string& url, int pageSize, std::ostream& out, std::string& why) {
  try {
    {
      // This connection prepares nothing and closes at the end of its block, before any statement
      // is prepared. A database without schema_version reads as version 0.
      PostgresConnection check(url, {});
      PostgresResult version = check.query(
          "SELECT CASE WHEN to_regclass('schema_version') IS NULL THEN 0 ELSE"
          " (SELECT coalesce(max(version), 0) FROM schema_version) END");
      if (version.integer(0, 0) != static_cast<std::int64_t>(postgresMigrations().size())) {
        why = "the database's schema is not this build's (serve brings it up to date)";
        return false;
      }
    }
    PostgresConnection c(url, postgresStatements());
    // With custom plans, each EXECUTE is planned for its own literal values rather than a generic
    // plan.
    c.execute("SET plan_cache_mode = force_custom_plan");
    // A school of middling size, and three characters of its name.
    PostgresResult sample = c.query(
        "SELECT id, school_key, school FROM schools ORDER BY records DESC, id"
        " OFFSET (SELECT count(*) / 2 FROM schools) LIMIT 1");
    // With no schools at all, the id falls back to "0" and the key and name are empty.
    std::string schoolId = sample.rows() > 0 ? sample.text(0, 0) : "0";
    std::string schoolKey = sample.rows() > 0 ? sample.text(0, 1) : "";
    std::string part = sample.rows() > 0 ? sample.text(0, 2) : "";
    // Three characters of the spelling (UTF-8), from its second one on.
    std::string search;
    std::size_t characters = 0;
    for (char byte : part) {
      // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) start a character. Characters
      // 2 to 4 are kept, so "abcdef" gives "bcd"; a shorter name gives a shorter or empty search.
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
      std::vector<PostgresParam> totalsParams = {f.verdict,    f.carrier,    f.search,
                                                 f.latest,     std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt};
      PostgresResult counted = c.run("school_totals", totalsParams);
      std::int64_t schools = 0;
      // The second column of each totals row is added up to give the number of schools that match
      // the filter.
      for (int row = 0; row < counted.rows(); ++row) schools += counted.integer(row, 1);
      // This is the offset of the last full page: 1234 schools with pageSize 50 give 1233 / 50 *
      // 50 = 1200. Zero schools give 0.
      std::int64_t last = schools > 0 ? (schools - 1) / pageSize * pageSize : 0;
      // Filters on search or latest state are explained with school_totals; the others use
      // kept_totals, which takes only the verdict and carrier.
      if (f.search || f.latest) {
        explainStatement(c, out, "totals, " + f.name, "school_totals", totalsParams);
      } else {
        explainStatement(c, out, "totals, " + f.name, "kept_totals", {f.verdict, f.carrier});
      }
      for (SchoolOrder order : kSchoolOrders) {
        // Page 500's offset can lie past the end of the results, which shows the plan for a deep
        // offset.
        for (auto [page, offset] : {std::pair<const char*, std::int64_t>{"page 1", 0},
                                    {"page 500", 499LL * pageSize},
                                    {"last page", last}}) {
          explainStatement(c, out, std::string(page) + ", " + f.name,
                           postgresSchoolPage(order, false),
                           {f.verdict, f.carrier, f.search, f.latest, numberParam(pageSize),
                            numberParam(offset), std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt});
        }
      }
    }
    constexpr std::nullopt_t kNoScope = std::nullopt;
    explainStatement(c, out, "a school", "school", {schoolId, kNoScope, kNoScope});
    explainStatement(c, out, "a school's records", "records_by_school",
                     {numberParam(std::numeric_limits<std::int64_t>::max()), "100", schoolKey,
                      kNoScope, kNoScope});
    explainStatement(c, out, "a school's history", "school_history",
                     {schoolId, "0", "10000", kNoScope, kNoScope});
    explainStatement(c, out, "the newest records", "records_all",
                     {numberParam(std::numeric_limits<std::int64_t>::max()), "100", kNoScope,
                      kNoScope});
    explainStatement(c, out, "records by keyset", "records_after",
                     {"0", "1000", kNoScope, kNoScope});
    explainStatement(c, out, "the region table", "regions_by_city",
                     {kNoScope, kNoScope, kNoScope, kNoScope});
    return true;
  } catch (const PostgresError& error) {
    why = std::string("postgresql: ") + error.what();
    return false;
  }
}

}  // namespace netcheck::server
