/*
 * Chooses a backend from the database URL's scheme. The two-argument form uses default
 * StoreOptions. An unknown scheme returns null with `why` set.
 */
#include "store/postgres_store.h"
#include "store/record_store.h"
#include "store/sqlite_store.h"

namespace netcheck::server {

std::unique_ptr<RecordStore> openStore(const std::string& url, std::string& why) {
  return openStore(url, StoreOptions{}, why);
}

std::unique_ptr<RecordStore> openStore(const std::string& url, const StoreOptions& options,
                                       std::string& why) {
  constexpr std::string_view kSqlite = "sqlite:";
  // Only the path goes on, so "sqlite:/var/db" opens "/var/db"; a PostgreSQL URL is passed whole.
  if (url.starts_with(kSqlite)) return openSqliteStore(url.substr(kSqlite.size()), options, why);
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return openPostgresStore(url, options, why);
  }
  // The URL is not repeated: a PostgreSQL URL may carry a password.
  why = "--database: expected sqlite:PATH or postgresql://...";
  return nullptr;
}

}  // namespace netcheck::server
