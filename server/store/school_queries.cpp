/*
 * Builds the SQL of the overview: a page of schools in one of four orders, paged by keyset or
 * offset, the totals of matching schools (either walked school by school or added up from
 * school_totals), and maintenance statements for the recent window and for recounting totals.
 * orderKey fixes each order's columns, direction and keyset fields. keysetRow and schoolPageSql
 * turn those into one row comparison and an ORDER BY. filters holds the verdict, carrier, search,
 * latest-verdict and region conditions that the page and the walked totals share.
 */
#include "store/school_queries.h"

#include <algorithm>
#include <vector>

#include "store/region_sql.h"
#include "store/stored_fields.h"
#include "store/stored_rows.h"

namespace netcheck::server {
namespace {

// Resuming after the inserted value keeps a value that itself contains `name` from being replaced
// again.
std::string replaced(std::string text, std::string_view name, std::string_view value) {
  for (std::size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// The columns an order compares, most significant first, whether it is
// ascending, and the keyset values the columns are compared with (the share
// is made of two). Every column of one order goes the same way, so that the
// keyset is one row comparison the index can seek to.
struct OrderKey {
  std::string columns;
  bool ascending = false;
  std::vector<KeysetField> fields;
};

OrderKey orderKey(const SchoolSqlDialect& dialect, SchoolOrder order) {
  using F = KeysetField;
  switch (order) {
    case SchoolOrder::kTrouble:
      // recent_share has no keyset value of its own; the recent_bad and recent_records values are
      // turned into it by keysetRow, so four values face four columns.
      return {"recent_share, recent_bad, last_seen, id",
              false,
              {F::kRecentBad, F::kRecentRecords, F::kLastSeen, F::kId}};
    case SchoolOrder::kName:
      return {std::string(dialect.nameKey) + ", id", true, {F::kSchoolKey, F::kId}};
    case SchoolOrder::kRecords:
      return {"records, id", false, {F::kRecords, F::kId}};
    case SchoolOrder::kLastSeen:
      break;
  }
  // kLastSeen, and any value outside the enum, gets the last_seen order.
  return {"last_seen, id", false, {F::kLastSeen, F::kId}};
}

// The row of keyset values the key's columns are compared with.
std::string keysetRow(const SchoolSqlDialect& dialect, const OrderKey& key) {
  auto value = [&](KeysetField field) {
    auto at = std::find(key.fields.begin(), key.fields.end(), field);
    // A field's parameter position is its index in key.fields; in the trouble order kRecentRecords
    // is position 1.
    return dialect.keysetValue(field, static_cast<int>(at - key.fields.begin()));
  };
  std::string row;
  for (KeysetField field : key.fields) {
    if (field == KeysetField::kRecentRecords) continue;  // only inside the share
    if (!row.empty()) row += ", ";
    // In the trouble order {b} and {n} of the dialect's share become the recent_bad and
    // recent_records placeholders, so the row starts with the share and then recent_bad itself.
    if (field == KeysetField::kRecentBad) {
      row += replaced(replaced(std::string(dialect.share), "{b}", value(KeysetField::kRecentBad)),
                      "{n}", value(KeysetField::kRecentRecords)) +
             ", ";
    }
    row += value(field);
  }
  return row;
}

std::string filters(const SchoolSqlDialect& d) {
  auto contains = [&](std::string_view haystack) {
    return replaced(replaced(std::string(d.substring), "{h}", haystack), "{n}", d.search);
  };
  // Each filter is off when its placeholder is NULL. Verdict and carrier need a nonzero count for
  // the label, search matches the key or the spelling as a substring, and both region pairs must
  // hold.
  return "WHERE (" + d.verdict + " IS NULL OR " + countOfLabel(d.verdict, {"verdict"}) +
         " > 0) AND (" + d.carrier + " IS NULL OR " + countOfLabel(d.carrier, {"public", "dns"}) +
         " > 0) AND (" + d.search + " IS NULL OR " + contains("school_key") + " OR " +
         contains("school") + ") AND (" + d.latest + " IS NULL OR latest_verdict = " + d.latest +
         ") AND " + schoolInRegionSql(d.scopeCity, d.scopeDistrict) + " AND " +
         schoolInRegionSql(d.regionCity, d.regionDistrict);
}

// "CASE p WHEN 'a' THEN 1 WHEN 'b' THEN 2 ... END": the bit school_totals
// keeps for each label of `kinds`, in the order the labels first appear
// among kCountColumns; NULL for a label no column has.
std::string bitOfLabel(std::string_view parameter, std::initializer_list<std::string_view> kinds) {
  std::vector<std::string_view> labels;
  for (const CountColumn& column : kCountColumns) {
    if (std::find(kinds.begin(), kinds.end(), column.kind) == kinds.end()) continue;
    // A label found in both public and dns columns gets one bit; with labels a, b, c in first
    // appearance, a is 1, b is 2 and c is 4.
    if (std::find(labels.begin(), labels.end(), column.label) != labels.end()) continue;
    labels.push_back(column.label);
  }
  std::string sql = "CASE " + std::string(parameter);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    sql += " WHEN '" + std::string(labels[i]) + "' THEN " + std::to_string(1 << i);
  }
  // A parameter matching no WHEN yields NULL, so the bit test in keptTotalsSql is never true and
  // no rows come back.
  return sql + " END";
}

}  // namespace

std::string schoolPageSql(const SchoolSqlDialect& dialect, SchoolOrder order, bool afterGiven) {
  OrderKey key = orderKey(dialect, order);
  std::string where = filters(dialect);
  // Ascending orders keep rows after the keyset row and descending ones rows before it; this needs
  // every column of the order to share one direction.
  if (afterGiven) {
    where += " AND (" + key.columns + ") " + (key.ascending ? ">" : "<") + " (" +
             keysetRow(dialect, key) + ")";
  }
  std::string direction = key.ascending ? "" : " DESC";
  // The direction goes after each column: "records, id" descending becomes "records DESC, id
  // DESC".
  std::string orderBy = replaced(key.columns, ", ", direction + ", ") + direction;
  // The ids of the page first, then their rows: the schools an OFFSET skips
  // are only walked in the order's index, never read whole.
  return schoolSelect("WHERE id IN (SELECT id FROM schools " + where + " ORDER BY " + orderBy +
                      " LIMIT " + dialect.limit + " OFFSET " + dialect.offset + ") ORDER BY " +
                      orderBy);
}

std::vector<KeysetField> keysetFields(SchoolOrder order) {
  // Only the fields are read, so a default dialect suffices; the column text built from its empty
  // nameKey is dropped.
  return orderKey(SchoolSqlDialect{}, order).fields;
}

std::int64_t keysetNumber(const SchoolKeyset& keyset, KeysetField field) {
  switch (field) {
    case KeysetField::kLastSeen:
      return keyset.lastSeen;
    case KeysetField::kRecentBad:
      return keyset.recentBad;
    case KeysetField::kRecentRecords:
      return keyset.recentRecords;
    case KeysetField::kRecords:
      return keyset.records;
    // kId reaches the return of keyset.id after the switch.
    case KeysetField::kId:
    case KeysetField::kSchoolKey:
      break;
  }
  return keyset.id;
}

std::string schoolTotalsSql(const SchoolSqlDialect& dialect) {
  // The filtered schools are grouped by main carrier, with each verdict column summed.
  return "SELECT main_carrier, count(*), " + verdictColumnList("sum({c})") + " FROM schools " +
         filters(dialect) + " GROUP BY main_carrier";
}

bool totalsWalkSchools(const SchoolQuery& query) {
  // Search, latest verdict and any region narrowing force the walk; verdict and carrier filters
  // alone can use school_totals.
  return query.search || query.latestVerdict || !query.scope.wholeProvince() ||
         !query.region.wholeProvince();
}

std::string keptTotalsSql(const SchoolSqlDialect& d) {
  // Each totals row keeps bitmasks of the verdicts and carriers its schools have, so a filter
  // tests one bit; HAVING drops carriers with no schools left.
  return "SELECT main_carrier, sum(schools), " + verdictColumnList("sum({c})") +
         " FROM school_totals WHERE (" + d.verdict + " IS NULL OR (verdicts & " +
         bitOfLabel(d.verdict, {"verdict"}) + ") <> 0) AND (" + d.carrier + " IS NULL OR (carriers & " +
         bitOfLabel(d.carrier, {"public", "dns"}) +
         ") <> 0) GROUP BY main_carrier HAVING sum(schools) > 0";
}

std::string dropDaysFromRecentSql(std::string_view windowStart) {
  // Schools without days before the window start find no match in `gone` and keep their counts.
  // This must run before those days are deleted, or the counts to subtract are gone.
  return "UPDATE schools SET " + verdictColumnList("recent_{v} = recent_{v} - gone.{c}") +
         " FROM (SELECT school_id, " + verdictColumnList("sum({c}) AS {c}") +
         " FROM school_days WHERE day < " + std::string(windowStart) +
         " GROUP BY school_id) AS gone WHERE schools.id = gone.school_id";
}

std::string_view recountTotalsSql() {
  // Schools are grouped by main carrier and both bitmasks, so each row holds the school count and
  // verdict sums of schools alike in all three. keptTotalsSql reads these bits through bitOfLabel,
  // so their values must follow the labels' first appearance in kCountColumns.
  return "INSERT INTO school_totals (slot, main_carrier, verdicts, carriers, schools,"
         " verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match,"
         " verdict_cross_carrier)"
         " SELECT 0, s.main_carrier,"
         " CASE WHEN s.verdict_probe_failed > 0 THEN 1 ELSE 0 END"
         " + CASE WHEN s.verdict_fake_ip > 0 THEN 2 ELSE 0 END"
         " + CASE WHEN s.verdict_unknown > 0 THEN 4 ELSE 0 END"
         " + CASE WHEN s.verdict_match > 0 THEN 8 ELSE 0 END"
         " + CASE WHEN s.verdict_cross_carrier > 0 THEN 16 ELSE 0 END,"
         " CASE WHEN s.public_mobile + s.dns_mobile > 0 THEN 1 ELSE 0 END"
         " + CASE WHEN s.public_telecom + s.dns_telecom > 0 THEN 2 ELSE 0 END"
         " + CASE WHEN s.public_unicom + s.dns_unicom > 0 THEN 4 ELSE 0 END"
         " + CASE WHEN s.public_education + s.dns_education > 0 THEN 8 ELSE 0 END"
         " + CASE WHEN s.public_unknown > 0 THEN 16 ELSE 0 END,"
         " count(*), sum(s.verdict_probe_failed), sum(s.verdict_fake_ip),"
         " sum(s.verdict_unknown), sum(s.verdict_match), sum(s.verdict_cross_carrier)"
         " FROM schools s GROUP BY 1, 2, 3, 4";
}

}  // namespace netcheck::server
