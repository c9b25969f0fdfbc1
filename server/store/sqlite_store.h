#pragma once

#include <memory>
#include <string>

#include "store/record_store.h"

namespace netcheck::server {

// The embedded store: one SQLite file in WAL mode. One writer connection
// commits in groups; reads use a small pool of their own connections.
std::unique_ptr<RecordStore> openSqliteStore(const std::string& path, const StoreOptions& options,
                                             std::string& why);

}  // namespace netcheck::server
