#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rules/verdict.h"
#include "store/record_store.h"

namespace netcheck::server {

// How both backends lay a record's derived values and the summary out.

// The record columns both backends select, in the order their readers take
// them.
inline constexpr std::string_view kRecordColumns =
    "id, received_at, peer_ip, school, local_ip, public_ip, configured_dns, interfaces_info, "
    "routes, outbound_if, c4_result, school_key, dns_carriers, public_carrier, verdict, "
    "ip_mismatch";

// "2026-12-16T21:33:01Z" for Unix seconds.
std::string formatUtc(std::int64_t unixSeconds);

// The DNS carrier list as one column: a JSON array of strings.
std::string encodeCarriers(const std::vector<std::string>& carriers);
// The list back; an unreadable column gives an empty list.
std::vector<std::string> decodeCarriers(std::string_view column);

// The summary counts one record adds one to: its verdict, its public
// carrier and each of its DNS carriers.
inline constexpr std::string_view kVerdictCount = "verdict";
inline constexpr std::string_view kPublicCount = "public";
inline constexpr std::string_view kDnsCount = "dns";
struct CountKey {
  std::string_view kind;
  std::string label;
  auto operator<=>(const CountKey&) const = default;
};
std::vector<CountKey> countKeys(std::string_view verdict, std::string_view publicCarrier,
                                const std::vector<std::string>& dnsCarriers);

// Adds one count row to a summary.
void addCount(SchoolSummary& summary, std::string_view kind, const std::string& label,
              std::int64_t count);

// One line on standard error for the operator, without any record content.
void logStoreError(std::string_view backend, std::string_view what);

// The records() limit as the store applies it: 1 to 1000.
int clampLimit(int limit);

}  // namespace netcheck::server
