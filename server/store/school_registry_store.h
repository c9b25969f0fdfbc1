#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "store/registry_connection.h"
#include "store/school_registry.h"

namespace netcheck::server {

struct StoreOptions;

// The list of schools over one connection of either backend (their SQL is
// the same), opened again when it breaks.
std::unique_ptr<SchoolRegistry> makeRegistryStore(
    std::string_view backend, std::function<std::unique_ptr<RegistryConnection>()> open,
    const StoreOptions& options);

}  // namespace netcheck::server
