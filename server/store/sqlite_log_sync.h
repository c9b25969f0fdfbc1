#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "store/failed_sync.h"
#include "store/record_store.h"

namespace netcheck::server {

// Makes what the writer's commits put in the database's write-ahead log
// durable: an fdatasync of the log file, which the writer's connection,
// with synchronous = NORMAL, leaves out of its commits. SQLite itself syncs
// the log before a checkpoint copies it into the database and the database
// after, so a synced log is all a committed record needs to survive a
// power loss. Used by one thread.
class SqliteLogSync {
 public:
  // The log of the database that connection `db` has open as "main"; a
  // sync that fails is noted in `failed`, after which none is made.
  SqliteLogSync(sqlite3* db, FailedSync& failed, std::shared_ptr<const StoreFaults> faults);
  ~SqliteLogSync();
  SqliteLogSync(const SqliteLogSync&) = delete;
  SqliteLogSync& operator=(const SqliteLogSync&) = delete;

  // Syncs the log; false (and a store error logged) when it could not, and
  // for good once a sync has failed.
  bool sync();
  const std::string& logPath() const { return logPath_; }

 private:
  // The name SQLite itself gives the log: beside the database file that a
  // symbolic link in the configured path leads to, not beside the link.
  std::string logPath_;
  FailedSync& failed_;
  std::shared_ptr<const StoreFaults> faults_;
  int fd_ = -1;  // opened at the first sync: the log exists once a commit has been made
};

}  // namespace netcheck::server
