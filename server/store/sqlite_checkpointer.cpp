#include "store/sqlite_checkpointer.h"

#include <exception>

#include "store/store_errors.h"

namespace netcheck::server {

SqliteCheckpointer::SqliteCheckpointer(const std::string& path, sqlite3* writer, FailedSync& failed,
                                       std::shared_ptr<const StoreFaults> faults)
    : connection_(path, false), writer_(writer), failed_(failed), faults_(std::move(faults)) {
  // A connection checkpoints only once it has read the file (which opens
  // its log).
  connection_.execute("SELECT count(*) FROM schema_version");
  thread_ = std::thread([this] { run(); });
  // Replaces the connection's automatic checkpoints.
  sqlite3_wal_hook(writer_, &SqliteCheckpointer::afterCommit, this);
}

SqliteCheckpointer::~SqliteCheckpointer() {
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

int SqliteCheckpointer::afterCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* checkpointer = static_cast<SqliteCheckpointer*>(self);
  // The commit has happened whatever comes of this: a checkpoint left out
  // only leaves the log longer.
  try {
    if (checkpointer->writerCheckpoints(pages)) checkpointer->checkpoint(db, name);
  } catch (const std::exception&) {
    // Nothing may leave a callback of SQLite's; the next commit asks again.
  }
  return SQLITE_OK;
}

bool SqliteCheckpointer::writerCheckpoints(int pages) {
  std::unique_lock lock(mutex_);
  // A shorter log than was copied has started over. (copied_ only decides
  // who checkpoints; a wrong value costs time, never a record.)
  if (pages < copied_) copied_ = 0;
  if (pages >= kCapPages) {
    // This thread's checkpoint would only find the other one busy and
    // leave the log growing; the writer waits for it instead, which holds
    // back new records while the disk cannot keep up.
    idle_.wait(lock, [this] { return !running_; });
    return true;
  }
  if (pages < kStartPages || running_) return false;
  if (pages - copied_ <= kTailPages) return true;
  wanted_ = true;
  wake_.notify_one();
  return false;
}

bool SqliteCheckpointer::checkpoint(sqlite3* db, const char* name) {
  int logged = 0;
  int copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
  if (rc == SQLITE_OK) {
    std::lock_guard lock(mutex_);
    copied_ = copied;
    return true;
  }
  // Busy: the other side's checkpoint is running.
  if ((rc & 0xff) == SQLITE_IOERR) {
    failed_.note("sqlite", std::string("checkpoint: ") + sqlite3_errmsg(db));
  } else if (rc != SQLITE_BUSY) {
    logStoreError("sqlite", std::string("checkpoint: ") + sqlite3_errmsg(db));
  }
  return false;
}

void SqliteCheckpointer::syncDatabase() {
  // SQLite's own handle of the file: a descriptor of ours, once closed,
  // would drop the locks SQLite holds on it.
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(connection_.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc == SQLITE_OK && file != nullptr && file->pMethods != nullptr) {
    bool injected = faults_ && faults_->failSync && faults_->failSync("database");
    rc = injected ? SQLITE_IOERR_FSYNC : file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  }
  if (rc != SQLITE_OK) {
    failed_.note("sqlite",
                 std::string("sync of the database after a checkpoint: ") + sqlite3_errstr(rc));
  }
}

void SqliteCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    running_ = true;
    lock.unlock();
    try {
      if (checkpoint(connection_.handle(), "main")) syncDatabase();
    } catch (const std::exception&) {
      // A log line that could not be made; the next commit asks again.
    }
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
}

}  // namespace netcheck::server
