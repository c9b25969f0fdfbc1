#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/record_store.h"

namespace netcheck::server {

// The SQL of the overview's reads, made once for each backend: a page of
// schools in one of the orders, walking that order's index, and the totals
// of the matching schools. The two dialects differ only in what is below.
// The values of a keyset that a page statement takes as parameters.
enum class KeysetField { kId, kLastSeen, kRecentBad, kRecentRecords, kRecords, kSchoolKey };

struct SchoolSqlDialect {
  // Placeholders of the filters and the page.
  std::string verdict, carrier, search, latest, limit, offset;
  // The placeholder of a keyset value, the `position`th parameter after
  // those above.
  std::string (*keysetValue)(KeysetField field, int position);
  // The share of bad records as the schools' recent_share column computes
  // it from {b} bad of {n} records, so that the keyset's share is the very
  // same number.
  std::string_view share;
  // "instr({h}, {n}) > 0" or "strpos({h}, {n}) > 0": `n` is a substring of `h`.
  std::string_view substring;
  // The school key as it is ordered bytewise ("school_key",
  // `school_key COLLATE "C"`).
  std::string_view nameKey;
  // Placeholders of the account's scope and of the 地市 / 区县 filter.
  std::string scopeCity, scopeDistrict, regionCity, regionDistrict;
};

// One page of schools in `order`; with `afterGiven` only those after the
// keyset's place in that order.
std::string schoolPageSql(const SchoolSqlDialect& dialect, SchoolOrder order, bool afterGiven);

// The keyset values a page in `order` takes, in the order of its parameters.
std::vector<KeysetField> keysetFields(SchoolOrder order);
// A numeric field's value (every field but kSchoolKey).
std::int64_t keysetNumber(const SchoolKeyset& keyset, KeysetField field);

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
