#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "store/record_store.h"

namespace netcheck::testing {

// The store's defaults but for the writer's queue, its batch and the faults
// a test injects.
inline server::StoreOptions writerOptions(std::size_t queueCapacity, std::size_t maxBatch,
                                          std::shared_ptr<const server::StoreFaults> faults) {
  server::StoreOptions options;
  options.queueCapacity = queueCapacity;
  options.maxBatch = maxBatch;
  options.faults = std::move(faults);
  return options;
}

// Stores one record and waits (boundedly) for its answer.
inline std::optional<std::int64_t> storeAndWait(server::RecordStore& store,
                                                server::RecordToStore record) {
  auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  std::future<std::optional<std::int64_t>> future = answer->get_future();
  store.storeRecord(std::move(record),
                    [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Every record, oldest first, read a page at a time as the CSV export reads them.
inline std::vector<server::StoredRecord> allRecords(server::RecordStore& store) {
  std::vector<server::StoredRecord> all;
  for (;;) {
    auto page = store.recordsAfter(all.empty() ? 0 : all.back().id, 1000);
    if (!page || page->empty()) return all;
    all.insert(all.end(), page->begin(), page->end());
  }
}

}  // namespace netcheck::testing
