#pragma once

#include <cstddef>
#include <optional>

#include "http/message.h"
#include "http/metrics.h"
#include "http/router.h"
#include "rules/carrier_table.h"
#include "store/record_store.h"

namespace netcheck::server {

struct SubmitSettings {
  std::size_t maxRecordBytes = 1'048'576;
  int submitRate = 600;  // per minute and client address; 0: no limit
  std::size_t rateTableSize = 100'000;  // clients the rate limiter keeps a bucket for
};

// GET /api/ip: {"ip":"ADDR"} with the client address.
Handler makePublicIPHandler();
// POST /api/client_submit: checks the record, derives its fields, stores it
// and answers {"id":N} once the store has committed it.
Handler makeSubmitHandler(RecordStore& store, const CarrierTable& carriers, Metrics& metrics,
                          SubmitSettings settings);
// GET /healthz: 200, or 503 when the store's last check or commit failed or
// its writer's queue is full. It never waits for the database.
Handler makeHealthHandler(RecordStore& store);
// GET /metrics in the Prometheus text format, to loopback clients only.
Handler makeMetricsHandler(Metrics& metrics);
// Every path nothing else takes: 404.
Handler makeNotFoundHandler();

// What the service's routes are made of.
struct ServiceParts {
  RecordStore& store;
  const CarrierTable& carriers;
  Metrics& metrics;
  SubmitSettings submit;
  std::optional<Handler> admin;  // "/admin" and below; 404 without it
  std::optional<Handler> downloads = std::nullopt;  // "/download" and below; 404 without it
};

// Every route of the service.
Router makeServiceRouter(const ServiceParts& parts);

}  // namespace netcheck::server
