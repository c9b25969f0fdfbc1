#include "store/sqlite_log_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/stored_fields.h"

namespace netcheck::server {

SqliteLogSync::SqliteLogSync(sqlite3* db) {
  const char* wal = sqlite3_filename_wal(sqlite3_db_filename(db, "main"));
  if (wal != nullptr) logPath_ = wal;
}

SqliteLogSync::~SqliteLogSync() {
  if (fd_ >= 0) ::close(fd_);
}

bool SqliteLogSync::sync() {
  // SQLite keeps the log file (it only truncates it) while any of the
  // store's connections is open, so one descriptor serves for good; SQLite
  // holds no lock on this file, so a descriptor of our own disturbs none.
  if (fd_ < 0) fd_ = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0 && ::fdatasync(fd_) == 0) return true;
  logStoreError("sqlite", "sync of " + logPath_ + ": " + std::strerror(errno));
  return false;
}

}  // namespace netcheck::server
