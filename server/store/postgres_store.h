#pragma once

#include <memory>
#include <string>

#include "store/record_store.h"

namespace netcheck::server {

// The shared store: a PostgreSQL database that several instances use at
// once. One writer connection commits in groups; reads use a small pool.
std::unique_ptr<RecordStore> openPostgresStore(const std::string& url, const StoreOptions& options,
                                               std::string& why);

}  // namespace netcheck::server
