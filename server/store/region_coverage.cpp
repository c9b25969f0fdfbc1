/*
 * Builds the SQL for the region coverage table, the list of listed schools never seen and the list
 * of regions, and turns their result rows into RegionCoverage and RegisteredSchool values. Each
 * builder splices the backend's placeholders and collation text from a RegionSqlDialect into fixed
 * SQL. The coverage and never-seen statements filter twice through schoolInRegionSql, once for the
 * account's scope and once for the chosen region. The two readers depend on the column order their
 * statement selects.
 */
#include "store/region_coverage.h"

#include "rules/school_state.h"
#include "store/region_sql.h"
#include "store/stored_fields.h"

namespace netcheck::server {
namespace {

// "'cross_carrier', 'fake_ip', 'probe_failed'": the program's own labels.
std::string badVerdictList() {
  std::string list;
  // Each label is quoted and joined by ", " to form an IN list, spliced into the SQL as literals.
  for (std::string_view verdict : kBadVerdicts) {
    if (!list.empty()) list += ", ";
    list += "'" + std::string(verdict) + "'";
  }
  return list;
}

// A school must lie inside both the account's scope and the chosen region; a pair whose city is
// bound to NULL lets every school through.
std::string inScopeAndRegion(const RegionSqlDialect& d) {
  return schoolInRegionSql(d.scopeCity, d.scopeDistrict) + " AND " +
         schoolInRegionSql(d.regionCity, d.regionDistrict);
}

}  // namespace

std::string regionCoverageSql(const RegionSqlDialect& d, bool byDistrict) {
  std::string group = byDistrict ? "coalesce(district, '')" : "city";
  // verdictColumnList joins the recent columns with ", "; the loop turns each separator into " +
  // ", so the CASE tests a school's recent records summed over all verdicts.
  std::string recent = verdictColumnList("recent_{v}");
  for (std::size_t at = recent.find(", "); at != std::string::npos; at = recent.find(", ", at)) {
    recent.replace(at, 2, " + ");
  }
  // Columns are the group name, all schools, schools with any recent record, schools with no
  // record and schools whose latest verdict is bad, the order readCoverage reads.
  return "SELECT " + group + ", count(*), sum(CASE WHEN " + recent +
         " > 0 THEN 1 ELSE 0 END), sum(CASE WHEN records = 0 THEN 1 ELSE 0 END),"
         " sum(CASE WHEN latest_verdict IN (" + badVerdictList() +
         ") THEN 1 ELSE 0 END) FROM schools WHERE listed = 1 AND city IS NOT NULL AND " +
         inScopeAndRegion(d) + " GROUP BY " + group + " ORDER BY " + group +
         std::string(d.bytewise);
}

std::string neverSeenSql(const RegionSqlDialect& d) {
  // The `after` comparison and ORDER BY both use the bytewise collation, so the next page resumes
  // exactly after the last code shown.
  std::string code = "code" + std::string(d.bytewise);
  return "SELECT id, coalesce(code, ''), school, city, coalesce(district, '') FROM schools"
         " WHERE listed = 1 AND records = 0 AND city IS NOT NULL AND " +
         inScopeAndRegion(d) + " AND (" + d.after + " IS NULL OR " + code + " > " + d.after +
         ") ORDER BY " + code + " LIMIT " + d.limit;
}

std::string regionListSql(const RegionSqlDialect& d) {
  std::string bytewise(d.bytewise);
  std::string district = "coalesce(district, '')";
  // Only the account's scope applies here, and unlisted schools count too, since listed is not
  // tested.
  return "SELECT city, " + district + " FROM schools WHERE city IS NOT NULL AND " +
         schoolInRegionSql(d.scopeCity, d.scopeDistrict) + " GROUP BY city, " + district +
         " ORDER BY city" + bytewise + ", " + district + bytewise;
}

RegionCoverage readCoverage(const StoredRow& row) {
  // Field order follows regionCoverageSql's SELECT: the name, then four counts.
  return {row.text(0), row.integer(1), row.integer(2), row.integer(3), row.integer(4)};
}

RegisteredSchool readRegistered(const StoredRow& row) {
  // Field order follows neverSeenSql's SELECT: id, code, name, city, district.
  return {row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4)};
}

}  // namespace netcheck::server
