/*
 * Turns a school's change of health into the StateChange that an outbox row stores, writes it as
 * JSON text and reads it back. It also maps verdicts to the health and notify column values that
 * the schools upsert binds. makeStateChange fills a change from a school waiting to be told, its
 * recent verdict counts and the facts of its latest record with that verdict. decodeStateChange
 * accepts text only when every field is present with the expected type.
 */
#include "store/state_change.h"

#include <nlohmann/json.hpp>

#include "rules/probe_dns.h"
#include "rules/school_state.h"
#include "store/stored_fields.h"

namespace netcheck::server {

std::string encodeStateChange(const StateChange& change) {
  nlohmann::json json = {{"school_id", change.schoolId},
                         {"school", change.school},
                         {"school_key", change.schoolKey},
                         {"old_verdict", change.oldVerdict},
                         {"new_verdict", change.newVerdict},
                         {"changed_at", change.changedAt},
                         {"recent_days", change.recentDays},
                         {"recent_verdicts", change.recentVerdicts},
                         {"public_carrier", change.publicCarrier},
                         {"dns_carriers", change.dnsCarriers},
                         {"probe_dns", change.probeNameserver}};
  // Compact output. Invalid UTF-8 in a school name or carrier is replaced rather than making dump
  // throw.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<StateChange> decodeStateChange(const std::string& text) {
  // Parsed without exceptions: malformed text gives a discarded value, which is not an object, so
  // the result is nullopt.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  try {
    StateChange change;
    change.schoolId = json.at("school_id").get<std::int64_t>();
    change.school = json.at("school").get<std::string>();
    change.schoolKey = json.at("school_key").get<std::string>();
    change.oldVerdict = json.at("old_verdict").get<std::string>();
    change.newVerdict = json.at("new_verdict").get<std::string>();
    change.changedAt = json.at("changed_at").get<std::string>();
    change.recentDays = json.at("recent_days").get<int>();
    change.recentVerdicts =
        json.at("recent_verdicts").get<std::map<std::string, std::int64_t>>();
    change.publicCarrier = json.at("public_carrier").get<std::string>();
    change.dnsCarriers = json.at("dns_carriers").get<std::vector<std::string>>();
    change.probeNameserver = json.at("probe_dns").get<std::string>();
    return change;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string healthOf(const std::string& verdict) {
  if (verdict == "match") return "good";
  if (isBadVerdict(verdict)) return "bad";
  return "";
}

NotifyState notifyStateOf(const std::string& verdict) {
  NotifyState state;
  state.health = healthOf(verdict);
  // A verdict that is neither good nor bad leaves all four fields empty, which kNotifyUpdate reads
  // as changing nothing.
  if (state.health.empty()) return state;
  state.verdict = verdict;
  // Only a good verdict presets the told fields, so a school first seen good is known good without
  // a notification. A school first seen bad stays untold, so the sweep's notify_health <>
  // told_health finds it.
  if (state.health == "good") {
    state.toldHealth = "good";
    state.toldVerdict = verdict;
  }
  return state;
}

StateChange makeStateChange(const SchoolToTell& school,
                            std::map<std::string, std::int64_t> recentVerdicts,
                            const LatestFacts& latest, std::int64_t now, int recentDays) {
  StateChange change;
  change.schoolId = school.id;
  change.school = school.school;
  change.schoolKey = school.schoolKey;
  // The old verdict is the one last told, not the previous record's, so a school never told gives
  // an empty old_verdict.
  change.oldVerdict = school.toldVerdict;
  change.newVerdict = school.verdict;
  change.changedAt = formatUtc(now);
  change.recentDays = recentDays;
  change.recentVerdicts = std::move(recentVerdicts);
  change.publicCarrier = latest.publicCarrier;
  change.dnsCarriers = decodeCarriers(latest.dnsCarriers);
  change.probeNameserver = probeDNS(latest.interfacesInfo, latest.outboundIF);
  return change;
}

}  // namespace netcheck::server
