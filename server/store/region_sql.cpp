/*
 * Builds WHERE fragments that keep rows inside a region given city and district placeholders,
 * either on schools' own columns or on another table through its school id.
 */
#include "store/region_sql.h"

namespace netcheck::server {
namespace {

std::string inRegion(std::string_view city, std::string_view district, std::string_view prefix) {
  std::string c(city), d(district), p(prefix);
  // A NULL district makes the district test true, keeping the whole city.
  return p + "city = " + c + " AND (" + d + " IS NULL OR " + p + "district = " + d + ")";
}

}  // namespace

std::string schoolInRegionSql(std::string_view city, std::string_view district,
                              std::string_view table) {
  std::string prefix = table.empty() ? "" : std::string(table) + ".";
  // A NULL city makes the whole fragment true.
  return "(" + std::string(city) + " IS NULL OR (" + inRegion(city, district, prefix) + "))";
}

std::string rowInRegionSql(std::string_view city, std::string_view district,
                           std::string_view schoolIdColumn) {
  // The subquery's unqualified columns are those of schools.
  return "(" + std::string(city) + " IS NULL OR " + std::string(schoolIdColumn) +
         " IN (SELECT id FROM schools WHERE " + inRegion(city, district, "") + "))";
}

}  // namespace netcheck::server
