#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/record_store.h"

namespace netcheck::server {

// The /metrics lines that come from the store: the writer's queue (read at
// each scrape, from memory), schools by their latest verdict and the
// outbox's notifications by state (the database's counts, the same on
// every instance), and the build's version. The database is read on a
// thread of this class every `interval`, never by a scrape: /metrics
// answers from the I/O thread, so neither a slow database nor admin reads
// holding the blocking pool can make a scrape fail and the service look
// down. A read that fails keeps the last counts.
class StoreGauges {
 public:
  // `store` must outlive this.
  StoreGauges(RecordStore& store, std::string version,
              std::chrono::milliseconds interval = std::chrono::seconds(5));
  // Joins the thread.
  ~StoreGauges();
  StoreGauges(const StoreGauges&) = delete;
  StoreGauges& operator=(const StoreGauges&) = delete;

  // The lines, in the Prometheus text format. Never waits for the database.
  std::string text() const;

 private:
  void run();
  void refresh();

  RecordStore& store_;
  const std::string version_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // The last counts read; nullopt until a read came through.
  std::optional<std::map<std::string, std::int64_t>> schools_;  // by verdict
  std::optional<NotificationCounts> notifications_;
  std::thread thread_;
};

}  // namespace netcheck::server
