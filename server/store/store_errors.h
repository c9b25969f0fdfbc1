#pragma once

#include <string_view>

namespace netcheck::server {

// One `store_error` event on standard error for the operator, naming the
// backend ("sqlite", "postgres") and what failed, without any record content.
void logStoreError(std::string_view backend, std::string_view what);

}  // namespace netcheck::server
