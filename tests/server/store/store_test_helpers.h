#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>

#include "store/record_store.h"

namespace netcheck::testing {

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

}  // namespace netcheck::testing
