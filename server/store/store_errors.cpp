/*
 * Logs a store failure as one store_error event carrying only the backend name and the error text.
 */
#include "store/store_errors.h"

#include <string>

#include "log/logger.h"

namespace netcheck::server {

void logStoreError(std::string_view backend, std::string_view what) {
  logEvent("store_error", {{"backend", std::string(backend)}, {"error", std::string(what)}});
}

}  // namespace netcheck::server
