#pragma once

#include <string>
#include <string_view>

#include "store/record_store.h"
#include "store/stored_rows.h"

namespace netcheck::server {

// The SQL of the region table, the list of registered schools never seen
// and the list of regions, made once for each backend from its placeholders.
struct RegionSqlDialect {
  std::string scopeCity, scopeDistrict, regionCity, regionDistrict, after, limit;
  // What makes a comparison of names bytewise ("" or ` COLLATE "C"`).
  std::string_view bytewise;
};

// One row per city (per district of the region's city when `byDistrict`):
// the name, then RegionCoverage's counts in its order. Only schools of the
// current list count.
std::string regionCoverageSql(const RegionSqlDialect& dialect, bool byDistrict);
// The schools of the current list with no record: id, code, name, city,
// district, by code after `after` (NULL: from the first).
std::string neverSeenSql(const RegionSqlDialect& dialect);
// Every city and district of the registered schools inside the scope.
std::string regionListSql(const RegionSqlDialect& dialect);

// Rows of those statements as the interface hands them out.
RegionCoverage readCoverage(const StoredRow& row);
RegisteredSchool readRegistered(const StoredRow& row);

}  // namespace netcheck::server
