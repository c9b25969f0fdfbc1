#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rules/verdict.h"
#include "rules/vocabulary.h"
#include "store/record_store.h"

namespace netcheck::server {

// How both backends lay a record's derived values and the summary out.

// The record columns both backends select, in the order their readers take
// them.
inline constexpr std::string_view kRecordColumns =
    "id, received_at, peer_ip, school, local_ip, public_ip, configured_dns, interfaces_info, "
    "routes, outbound_if, c4_result, school_key, dns_carriers, public_carrier, verdict, "
    "ip_mismatch, probe_dns";

// The five verdict columns of kCountColumns come first; the recent window's
// counts and the per-day counts use the same order ("recent_match",
// "school_days.verdict_match").
inline constexpr std::size_t kVerdictColumnCount = std::size(kVerdicts);

// The UTC day (days since 1970-01-01) of an instant, and the first day of a
// recent window of `days` days that ends with the day of `nowUnixSeconds`.
std::int64_t utcDay(std::int64_t unixSeconds);
std::int64_t recentWindowStart(std::int64_t nowUnixSeconds, int days);

// The verdict columns joined by ", ", as countColumnList does for all.
std::string verdictColumnList(std::string_view pattern);

// "2026-12-16T21:33:01Z" for Unix seconds.
std::string formatUtc(std::int64_t unixSeconds);

// The DNS carrier list as one column: a JSON array of strings.
std::string encodeCarriers(const std::vector<std::string>& carriers);
// The list back; an unreadable column gives an empty list.
std::vector<std::string> decodeCarriers(std::string_view column);

// The per-school counts, one column each in the schools table: the five
// verdicts, the public carriers (the table's four and "未知") and the DNS
// carriers (the four; "未知" is never one). The labels are the vocabulary's
// (rules/vocabulary.h), in its order; the column names are the schema's.
struct CountColumn {
  std::string_view kind;  // "verdict", "public" or "dns"
  std::string_view label;
  std::string_view column;
};
inline constexpr CountColumn kCountColumns[] = {
    {"verdict", kVerdicts[0], "verdict_probe_failed"},
    {"verdict", kVerdicts[1], "verdict_fake_ip"},
    {"verdict", kVerdicts[2], "verdict_unknown"},
    {"verdict", kVerdicts[3], "verdict_match"},
    {"verdict", kVerdicts[4], "verdict_cross_carrier"},
    {"public", kCarriers[0], "public_mobile"},
    {"public", kCarriers[1], "public_telecom"},
    {"public", kCarriers[2], "public_unicom"},
    {"public", kCarriers[3], "public_education"},
    {"public", kUnknownCarrier, "public_unknown"},
    {"dns", kCarriers[0], "dns_mobile"},
    {"dns", kCarriers[1], "dns_telecom"},
    {"dns", kCarriers[2], "dns_unicom"},
    {"dns", kCarriers[3], "dns_education"},
};
static_assert(std::size(kCountColumns) == kVerdictColumnCount + 2 * std::size(kCarriers) + 1,
              "a column for every verdict, public carrier and DNS carrier");
inline constexpr std::size_t kCountColumnCount = std::size(kCountColumns);
using Counts = std::array<std::int64_t, kCountColumnCount>;

// What one record adds to its school's counts (each 0 or 1). A label outside
// the columns is counted nowhere.
Counts countsOf(std::string_view verdict, std::string_view publicCarrier,
                const std::vector<std::string>& dnsCarriers);

// The count columns joined by ", ", each with `prefix` and `suffix`, e.g.
// "verdict_match = verdict_match + excluded.verdict_match" from
// countColumnList("{c} = {c} + excluded.{c}").
std::string countColumnList(std::string_view pattern);

// SQL that picks the count of `parameter` among the columns of `kinds`,
// summing kinds: "CASE :p WHEN '移动' THEN public_mobile + dns_mobile ... END";
// NULL for a label no column has.
std::string countOfLabel(std::string_view parameter, std::initializer_list<std::string_view> kinds);

// Puts the counts read back into a summary; every verdict is present, the
// carriers only when counted.
void setCounts(SchoolSummary& summary, const Counts& counts);

// The limit of records() and recordsAfter() as the store applies it: 1 to 1000.
int clampLimit(int limit);

}  // namespace netcheck::server
