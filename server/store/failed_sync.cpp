/*
 * Records the first failed sync of a store and logs it only once.
 */
#include "store/failed_sync.h"

#include "store/store_errors.h"

namespace netcheck::server {

void FailedSync::note(std::string_view backend, const std::string& what) {
  // exchange returns the old value, so among callers on any thread only the first logs.
  if (happened_.exchange(true)) return;
  logStoreError(backend, what +
                             "; no record is acknowledged until the server is restarted"
                             " and the database recovered");
}

}  // namespace netcheck::server
