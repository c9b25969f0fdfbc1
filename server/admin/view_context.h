#pragma once

#include <cstdint>
#include <memory>

#include "rules/carrier_table.h"
#include "rules/resolver_table.h"
#include "rules/school_state.h"
#include "view/local_time.h"

namespace netcheck::server {

// What the pages need besides the store: the operators' time zone, the
// recent window, and the tables that label nameserver addresses.
struct ViewContext {
  LocalTime time;
  int recentDays = kDefaultRecentDays;
  const CarrierTable* carriers = nullptr;  // outlives the handler; null: every address 未知
  ResolverTable resolvers;
  // The notifications' quiet time; 0 when none are sent (nothing is held).
  std::int64_t notifyQuietSeconds = 0;

  const CarrierTable& carrierTable() const {
    static const CarrierTable kEmpty;
    return carriers != nullptr ? *carriers : kEmpty;
  }
};

// Asia/Shanghai, the default window, no tables.
std::shared_ptr<const ViewContext> defaultViewContext();

}  // namespace netcheck::server
