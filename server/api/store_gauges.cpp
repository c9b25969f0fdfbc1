#include "api/store_gauges.h"

namespace netcheck::server {
namespace {

void gauge(std::string& out, const char* name, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " gauge\n";
}

}  // namespace

std::string storeGaugesText(RecordStore& store, const std::string& version) {
  std::string out;
  gauge(out, "netcheck_build_info", "The build's version, as a label.");
  out += "netcheck_build_info{version=\"" + version + "\"} 1\n";
  gauge(out, "netcheck_store_queue_depth", "Records waiting for the store's writer.");
  out += "netcheck_store_queue_depth " + std::to_string(store.queuedRecords()) + "\n";
  gauge(out, "netcheck_store_queue_capacity", "Records the writer's queue holds at most.");
  out += "netcheck_store_queue_capacity " + std::to_string(store.queueCapacity()) + "\n";
  NotificationOutbox* outbox = store.outbox();
  if (outbox == nullptr) return out;
  // Every state, 0 when no school is in it, so that a rate never starts
  // from a missing series.
  std::map<std::string, std::int64_t> schools = {{"none", 0},         {"match", 0},
                                                 {"cross_carrier", 0}, {"fake_ip", 0},
                                                 {"probe_failed", 0}};
  for (const auto& [state, count] : outbox->schoolsByState()) {
    std::string key = state.empty() ? "none" : state;
    if (schools.count(key) > 0) schools[key] += count;
  }
  gauge(out, "netcheck_schools", "Schools by their latest good or bad verdict.");
  for (const auto& [state, count] : schools) {
    out += "netcheck_schools{state=\"" + state + "\"} " + std::to_string(count) + "\n";
  }
  NotificationCounts counts = outbox->notificationCounts();
  gauge(out, "netcheck_notifications", "Notifications in the outbox, by state.");
  out += "netcheck_notifications{state=\"waiting\"} " + std::to_string(counts.waiting) + "\n";
  out += "netcheck_notifications{state=\"sent\"} " + std::to_string(counts.sent) + "\n";
  out += "netcheck_notifications{state=\"failed\"} " + std::to_string(counts.failed) + "\n";
  return out;
}

}  // namespace netcheck::server
