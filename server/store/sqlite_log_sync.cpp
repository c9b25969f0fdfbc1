#include "store/sqlite_log_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/store_errors.h"

namespace netcheck::server {

SqliteLogSync::SqliteLogSync(sqlite3* db, FailedSync& failed,
                             std::shared_ptr<const StoreFaults> faults)
    : failed_(failed), faults_(std::move(faults)) {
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
  if (failed_.happened()) return false;
  if (fd_ < 0) fd_ = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    // Nothing was written through this name yet: no page can have been lost.
    logStoreError("sqlite", "open of " + logPath_ + ": " + std::strerror(errno));
    return false;
  }
  bool injected = faults_ && faults_->failSync && faults_->failSync("log");
  if (!injected && ::fdatasync(fd_) == 0) return true;
  failed_.note("sqlite", "sync of " + logPath_ + ": " + std::strerror(injected ? EIO : errno));
  return false;
}

}  // namespace netcheck::server
