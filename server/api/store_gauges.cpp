/*
 * Publishes gauges about the record store. Build info and the queue depth and capacity are read
 * from the store on each text call. The per-verdict school counts and the outbox notification
 * counts come from the outbox's database reads, which a background thread repeats every interval
 * and caches under mutex_. The thread runs only when the store has an outbox; without one those
 * two series are never printed.
 */
#include "api/store_gauges.h"

#include <utility>

#include "rules/vocabulary.h"

namespace netcheck::server {
namespace {

void gauge(std::string& out, const char* name, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " gauge\n";
}

}  // namespace

StoreGauges::StoreGauges(RecordStore& store, std::string version,
                         std::chrono::milliseconds interval)
    : store_(store), version_(std::move(version)), interval_(interval) {
  // The thread starts last in the constructor, after every member it reads has been set.
  if (store_.outbox() != nullptr) thread_ = std::thread([this] { run(); });
}

StoreGauges::~StoreGauges() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the waiting thread cannot check the flag and then miss the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreGauges::run() {
  for (;;) {
    // The first refresh runs at once, so the database series appear soon after start rather than
    // after a full interval.
    refresh();
    std::unique_lock lock(mutex_);
    // Returns when stopping_ is set; a timeout only leads to the next refresh.
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
  }
}

void StoreGauges::refresh() {
  NotificationOutbox& outbox = *store_.outbox();
  // Both reads happen before taking mutex_, so text is never held up by a slow database; a read
  // that comes back empty keeps the values cached from the previous one.
  auto schools = outbox.schoolsByVerdict();
  auto notifications = outbox.notificationCounts();
  std::lock_guard lock(mutex_);
  if (schools) {
    // Every verdict, 0 while no school has it, so that no series is missing.
    schools_.emplace();
    for (std::string_view verdict : kVerdicts) {
      auto found = schools->find(std::string(verdict));
      (*schools_)[std::string(verdict)] = found == schools->end() ? 0 : found->second;
    }
  }
  if (notifications) notifications_ = *notifications;
}

std::string StoreGauges::text() const {
  std::string out;
  gauge(out, "netcheck_build_info", "The build's version, as a label.");
  out += "netcheck_build_info{version=\"" + version_ + "\"} 1\n";
  gauge(out, "netcheck_store_queue_depth", "Records waiting for the store's writer.");
  out += "netcheck_store_queue_depth " + std::to_string(store_.queuedRecords()) + "\n";
  gauge(out, "netcheck_store_queue_capacity", "Records the writer's queue holds at most.");
  out += "netcheck_store_queue_capacity " + std::to_string(store_.queueCapacity()) + "\n";
  // Until the first read came through, none of the database's series: a 0
  // there would be a guess.
  std::lock_guard lock(mutex_);
  if (schools_) {
    gauge(out, "netcheck_schools", "Schools by their latest record's verdict.");
    for (const auto& [verdict, count] : *schools_) {
      out += "netcheck_schools{verdict=\"" + verdict + "\"} " + std::to_string(count) + "\n";
    }
  }
  if (!notifications_) return out;
  gauge(out, "netcheck_notifications", "Notifications in the outbox, by state.");
  out += "netcheck_notifications{state=\"waiting\"} " + std::to_string(notifications_->waiting) +
         "\n";
  out += "netcheck_notifications{state=\"sent\"} " + std::to_string(notifications_->sent) + "\n";
  out += "netcheck_notifications{state=\"failed\"} " + std::to_string(notifications_->failed) +
         "\n";
  return out;
}

}  // namespace netcheck::server
