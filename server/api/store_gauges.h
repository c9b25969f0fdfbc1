#pragma once

#include <string>

#include "store/record_store.h"

namespace netcheck::server {

// The /metrics lines read from the store at each scrape, in the Prometheus
// text format: the writer's queue, schools by state and notifications by
// state (the database's counts, the same on every instance), and the
// build's version. It blocks on the store.
std::string storeGaugesText(RecordStore& store, const std::string& version);

}  // namespace netcheck::server
