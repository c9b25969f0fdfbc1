#pragma once

#include <string>
#include <string_view>

#include "store/record_store.h"

namespace netcheck::server {

// The SQL of the overview's reads, made once for each backend: a page of
// schools in one of the orders, walking that order's index, and the totals
// of the matching schools. The two dialects differ only in what is below.
struct SchoolSqlDialect {
  // Placeholders of the filters, the page and the keyset's school id.
  std::string verdict, carrier, search, latest, limit, offset, after;
  // Placeholders of the account's scope and of the 地市 / 区县 filter.
  std::string scopeCity, scopeDistrict, regionCity, regionDistrict;
  // "instr({h}, {n}) > 0" or "strpos({h}, {n}) > 0": `n` is a substring of `h`.
  std::string_view substring;
  // The school key as it is ordered bytewise ("school_key",
  // `school_key COLLATE "C"`).
  std::string_view nameKey;
};

// One page of schools in `order`; with `afterGiven` only those after the
// school `dialect.after` names in that order.
std::string schoolPageSql(const SchoolSqlDialect& dialect, SchoolOrder order, bool afterGiven);

// One row per main public carrier of the matching schools: the carrier,
// schools, then the records of each verdict in kCountColumns' order (which
// add up to the records).
std::string schoolTotalsSql(const SchoolSqlDialect& dialect);
// Whether a query needs schoolTotalsSql(): the totals the database keeps
// know neither names, latest verdicts nor regions.
bool totalsWalkSchools(const SchoolQuery& query);
// The same rows, without a search or a latest verdict, added up from the
// totals the database keeps (school_totals) instead of from every matching
// school.
std::string keptTotalsSql(const SchoolSqlDialect& dialect);

// Fills the emptied school_totals from the schools as they are, all in slot
// 0 (the same in both dialects).
std::string_view recountTotalsSql();

// Every order, for preparing a statement of each.
inline constexpr SchoolOrder kSchoolOrders[] = {SchoolOrder::kLastSeen, SchoolOrder::kTrouble,
                                                SchoolOrder::kName, SchoolOrder::kRecords};

// Subtracts the per-day counts of the days before `windowStart` (a
// placeholder) from the schools' recent counts; then those days are deleted.
std::string dropDaysFromRecentSql(std::string_view windowStart);

}  // namespace netcheck::server
