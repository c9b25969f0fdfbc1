#include "store/stored_fields.h"

#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

namespace netcheck::server {

std::string formatUtc(std::int64_t unixSeconds) {
  std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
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
  if (!parsed.is_array()) return carriers;
  for (const nlohmann::json& item : parsed) {
    if (item.is_string()) carriers.push_back(item.get<std::string>());
  }
  return carriers;
}

std::vector<CountKey> countKeys(std::string_view verdict, std::string_view publicCarrier,
                                const std::vector<std::string>& dnsCarriers) {
  std::vector<CountKey> keys;
  keys.push_back({kVerdictCount, std::string(verdict)});
  keys.push_back({kPublicCount, std::string(publicCarrier)});
  for (const std::string& carrier : dnsCarriers) {
    CountKey key{kDnsCount, carrier};
    // The list has no repeats when derived; a repeat must not count twice.
    bool seen = false;
    for (const CountKey& existing : keys) seen = seen || existing == key;
    if (!seen) keys.push_back(std::move(key));
  }
  return keys;
}

void addCount(SchoolSummary& summary, std::string_view kind, const std::string& label,
              std::int64_t count) {
  if (kind == kVerdictCount) {
    summary.verdicts[label] += count;
  } else if (kind == kPublicCount) {
    summary.publicCarriers[label] += count;
  } else if (kind == kDnsCount) {
    summary.dnsCarriers[label] += count;
  }
}

void logStoreError(std::string_view backend, std::string_view what) {
  nlohmann::json line = {{"time", formatUtc(std::time(nullptr))},
                         {"event", "store_error"},
                         {"backend", backend},
                         {"error", what}};
  std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int clampLimit(int limit) { return std::clamp(limit, 1, 1000); }

}  // namespace netcheck::server
