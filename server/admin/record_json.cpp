#include "admin/record_json.h"

#include <nlohmann/json.hpp>

namespace netcheck::server {
namespace {

using Json = nlohmann::ordered_json;

// Stored texts arrived as valid UTF-8; a stray byte still must not stop the
// answer, so it is replaced.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json recordObject(const StoredRecord& record) {
  const ClientData& data = record.data;
  const DerivedFields& derived = record.derived;
  return Json{{"id", record.id},
              {"received_at", record.receivedAt},
              {"peer_ip", record.peerIP},
              {"school", data.School},
              {"school_key", derived.schoolKey},
              {"local_ip", data.LocalIP},
              {"public_ip", data.PublicIP},
              {"public_carrier", derived.publicCarrier},
              {"configured_dns", data.ConfiguredDNS},
              {"dns_carriers", derived.dnsCarriers},
              {"c4_result", data.C4Result},
              {"verdict", derived.verdict},
              {"ip_mismatch", derived.ipMismatch},
              {"outbound_if", data.OutboundIF},
              {"interfaces_info", data.InterfacesInfo},
              {"routes", data.Routes}};
}

// Carriers that no record names (any more) are left out.
Json carrierCounts(const std::map<std::string, std::int64_t>& counts) {
  Json object = Json::object();
  for (const auto& [name, count] : counts) {
    if (count > 0) object[name] = count;
  }
  return object;
}

// Every verdict, 0 when no record has it, so that each school has one shape.
Json verdictCounts(const std::map<std::string, std::int64_t>& counts) {
  Json object = Json::object();
  for (auto verdict : kVerdicts) object[std::string(verdict)] = 0;
  for (const auto& [name, count] : counts) object[name] = count;
  return object;
}

}  // namespace

std::string recordsJSON(const std::vector<StoredRecord>& records,
                        std::optional<std::int64_t> next) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(recordObject(record));
  Json body{{"records", std::move(list)}, {"next", nullptr}};
  if (next) body["next"] = *next;
  return dump(body);
}

std::string schoolsJSON(const std::vector<SchoolSummary>& schools) {
  Json list = Json::array();
  for (const auto& school : schools) {
    list.push_back(Json{{"id", school.id},
                        {"school", school.school},
                        {"school_key", school.schoolKey},
                        {"records", school.records},
                        {"last_seen", school.lastSeen},
                        {"verdicts", verdictCounts(school.verdicts)},
                        {"public_carriers", carrierCounts(school.publicCarriers)},
                        {"dns_carriers", carrierCounts(school.dnsCarriers)}});
  }
  return dump(Json{{"schools", std::move(list)}});
}

std::string errorJSON(const std::string& why) { return dump(Json{{"error", why}}); }

}  // namespace netcheck::server
