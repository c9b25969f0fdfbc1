#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/reader_pool.h"
#include "store/record_store.h"
#include "store/store_errors.h"
#include "store/stored_rows.h"

namespace netcheck::server {

// How both stores run a read or a write on one of their connections. Each
// backend's error type says, through connectionLost(error), whether the
// connection had been dropped by the server since it was last used.

// Runs `work`; when it fails with the database's answer (`Error`) the
// failure is logged as "<action>: ..." and `failed` returned. A connection
// the server had dropped is tried once more (`work` opens a new one).
template <typename Error, typename Result, typename Work>
Result callLogged(std::string_view backend, std::string_view action, const Result& failed,
                  Work work) {
  for (int attempt = 1;; ++attempt) {
    try {
      return work();
    } catch (const Error& error) {
      if (attempt == 1 && connectionLost(error)) continue;
      logStoreError(backend, std::string(action) + ": " + error.what());
      return failed;
    }
  }
}

// A read on a connection of the pool: the database's failure gives
// `failed`; any other (memory ran out, a value did not convert) is logged
// and thrown as StoreReadFailed.
template <typename Error, typename Connection, typename Result, typename Work>
Result readFromPool(std::string_view backend, ReaderPool<Connection>& pool,
                    const std::shared_ptr<const StoreFaults>& faults, const Result& failed,
                    Work work) {
  try {
    return callLogged<Error>(backend, "read", failed, [&] {
      return pool.use([&](Connection& c) -> Result {
        if (faults && faults->beforeRead) faults->beforeRead();
        return work(c);
      });
    });
  } catch (...) {
    failRead(backend);
  }
}

// For a list, where an empty answer would read as "none": the database's
// failure is thrown as well, so that the caller answers 503.
template <typename Error, typename Result, typename Connection, typename Work>
Result readListFromPool(std::string_view backend, ReaderPool<Connection>& pool,
                        const std::shared_ptr<const StoreFaults>& faults, Work work) {
  std::optional<Result> read =
      readFromPool<Error>(backend, pool, faults, std::optional<Result>{},
                          [&](Connection& c) { return std::optional<Result>(work(c)); });
  if (!read) throw StoreReadFailed("the store could not read");
  return std::move(*read);
}

}  // namespace netcheck::server
