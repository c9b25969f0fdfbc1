#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/failed_sync.h"
#include "store/record_store.h"
#include "store/sqlite_connection.h"

namespace netcheck::server {

// Copies the write-ahead log back into the database file on a thread of its
// own, so that the record writer's commits wait for as little of a
// checkpoint (megabytes written and synced) as can be.
//
// The writer's connection says after each commit how long the log is. Past
// kStartPages this thread checkpoints (PASSIVE: it never blocks the
// writer), again and again while the writer appends, until what it has not
// copied yet is a short tail. The writer then copies that tail itself, as
// SQLite's own automatic checkpoint would, so that the whole log is in the
// database file and its next transaction starts the log over: a log is
// only restarted by a writer that finds it fully copied. Should the log
// reach kCapPages anyway (this thread cannot keep up), the writer waits
// for this thread's checkpoint to end and then checkpoints whatever is
// left, so the log stays bounded.
//
// SQLite syncs the database file only after a checkpoint that copied the
// whole log, so this thread syncs it after each of its own: the writer's
// tail then flushes the tail alone, not the megabytes copied before it.
// Durability stays SQLite's: a checkpoint syncs the log before it copies
// it and the database file before the log may be reused. A checkpoint that
// fails on a write or sync error, and a failed sync of the database file,
// are noted as a failed sync: what the kernel could not write may be gone.
class SqliteCheckpointer {
 public:
  static constexpr int kStartPages = 1000;  // SQLite's own automatic size
  static constexpr int kTailPages = 256;
  static constexpr int kCapPages = 8 * kStartPages;

  // Opens its own connection to `path` and takes over the checkpoints of
  // the writer's connection `writer` (which must outlive it, as `failed`).
  SqliteCheckpointer(const std::string& path, sqlite3* writer, FailedSync& failed,
                     std::shared_ptr<const StoreFaults> faults);
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

 private:
  // The writer connection's WAL hook, after each of its commits.
  static int afterCommit(void* self, sqlite3* db, const char* name, int pages);
  // What the writer does after a commit that left the log `pages` long;
  // true when it checkpoints itself.
  bool writerCheckpoints(int pages);
  void run();
  // Runs one checkpoint on `db`; what it copied is noted. False when it
  // could not run.
  bool checkpoint(sqlite3* db, const char* name);
  // Flushes what this thread's checkpoint wrote into the database file.
  void syncDatabase();

  SqliteConnection connection_;
  sqlite3* writer_;
  FailedSync& failed_;
  std::shared_ptr<const StoreFaults> faults_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // a checkpoint of this thread's has ended
  int copied_ = 0;  // frames of the current log known to be in the database file
  bool wanted_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace netcheck::server
