/*
 * Helpers both backends share for laying out stored values: UTC time text and day numbers, the DNS
 * carrier list as JSON, per-record 0/1 counts over kCountColumns, and SQL fragments built by
 * putting each column into a pattern. The column table drives all of them, so countsOf, the list
 * builders and setCounts index the same positions, with the verdict columns first.
 */
#include "store/stored_fields.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

namespace netcheck::server {

std::string formatUtc(std::int64_t unixSeconds) {
  std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  // gmtime_r fills the local parts rather than a shared static result. The 32-byte buffer holds
  // the 20 characters a four-digit year gives.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string encodeCarriers(const std::vector<std::string>& carriers) {
  return nlohmann::json(carriers).dump();
}

std::vector<std::string> decodeCarriers(std::string_view column) {
  nlohmann::json parsed = nlohmann::json::parse(column, nullptr, false);
  std::vector<std::string> carriers;
  // Anything but an array, including unparsable text, gives an empty list, and non-string items
  // are skipped.
  if (!parsed.is_array()) return carriers;
  for (const nlohmann::json& item : parsed) {
    if (item.is_string()) carriers.push_back(item.get<std::string>());
  }
  return carriers;
}

Counts countsOf(std::string_view verdict, std::string_view publicCarrier,
                const std::vector<std::string>& dnsCarriers) {
  Counts counts{};
  for (std::size_t i = 0; i < kCountColumnCount; ++i) {
    const CountColumn& column = kCountColumns[i];
    if (column.kind == "verdict") {
      counts[i] = column.label == verdict ? 1 : 0;
    } else if (column.kind == "public") {
      counts[i] = column.label == publicCarrier ? 1 : 0;
    } else {
      counts[i] =
          std::find(dnsCarriers.begin(), dnsCarriers.end(), column.label) != dnsCarriers.end() ? 1
                                                                                               : 0;
    }
  }
  return counts;
}

std::int64_t utcDay(std::int64_t unixSeconds) {
  constexpr std::int64_t kDay = 86400;
  // Floor division, so negative instants round down: -1 second is day -1, not day 0, while 86399
  // seconds is still day 0.
  return unixSeconds >= 0 ? unixSeconds / kDay : -((-unixSeconds + kDay - 1) / kDay);
}

std::int64_t recentWindowStart(std::int64_t nowUnixSeconds, int days) {
  // A day count of zero or less is treated as 1. For example, day 100 with 30 days starts at day
  // 71, so days 71 through 100 make 30.
  return utcDay(nowUnixSeconds) - (days > 0 ? days : 1) + 1;
}

std::string verdictColumnList(std::string_view pattern) {
  std::string list;
  for (std::size_t i = 0; i < kVerdictColumnCount; ++i) {
    if (!list.empty()) list += ", ";
    std::string item(pattern);
    // Indexes kCountColumns by the verdict positions, which come first. Every {v} becomes the
    // verdict's label and every {c} its column name.
    for (std::size_t at = item.find("{v}"); at != std::string::npos; at = item.find("{v}")) {
      item.replace(at, 3, kCountColumns[i].label);
    }
    for (std::size_t at = item.find("{c}"); at != std::string::npos; at = item.find("{c}")) {
      item.replace(at, 3, kCountColumns[i].column);
    }
    list += item;
  }
  return list;
}

std::string countColumnList(std::string_view pattern) {
  std::string list;
  for (const CountColumn& column : kCountColumns) {
    if (!list.empty()) list += ", ";
    std::string item(pattern);
    for (std::size_t at = item.find("{c}"); at != std::string::npos; at = item.find("{c}")) {
      item.replace(at, 3, column.column);
    }
    list += item;
  }
  return list;
}

std::string countOfLabel(std::string_view parameter,
                         std::initializer_list<std::string_view> kinds) {
  // Labels in the order they first appear, each with its columns summed.
  std::vector<std::pair<std::string_view, std::string>> labels;
  for (const CountColumn& column : kCountColumns) {
    // Columns of other kinds are skipped. A label met again under another requested kind is
    // summed, such as a carrier's public and dns columns.
    if (std::find(kinds.begin(), kinds.end(), column.kind) == kinds.end()) continue;
    auto found = std::find_if(labels.begin(), labels.end(),
                              [&](const auto& entry) { return entry.first == column.label; });
    if (found == labels.end()) {
      labels.emplace_back(column.label, std::string(column.column));
    } else {
      found->second += " + " + std::string(column.column);
    }
  }
  std::string sql = "CASE " + std::string(parameter);
  for (const auto& [label, sum] : labels) {
    sql += " WHEN '" + std::string(label) + "' THEN " + sum;
  }
  return sql + " END";
}

void setCounts(SchoolSummary& summary, const Counts& counts) {
  // Zeroing every verdict first keeps each present in the map. Carriers with a zero count are left
  // out of their maps.
  for (std::string_view verdict : kVerdicts) summary.verdicts[std::string(verdict)] = 0;
  for (std::size_t i = 0; i < kCountColumnCount; ++i) {
    const CountColumn& column = kCountColumns[i];
    std::string label(column.label);
    if (column.kind == "verdict") {
      summary.verdicts[label] = counts[i];
    } else if (counts[i] != 0) {
      (column.kind == "public" ? summary.publicCarriers : summary.dnsCarriers)[label] = counts[i];
    }
  }
}

// Below 1 becomes 1 and above 1000 becomes 1000; for example, 0 gives 1 and 5000 gives 1000.
int clampLimit(int limit) { return std::clamp(limit, 1, 1000); }

}  // namespace netcheck::server
