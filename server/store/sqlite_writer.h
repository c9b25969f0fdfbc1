#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/failed_sync.h"
#include "store/group_commit_writer.h"
#include "store/record_store.h"
#include "store/sqlite_checkpointer.h"
#include "store/sqlite_log_sync.h"

namespace netcheck::server {

struct SqliteWriterConnection;

// The SQLite store's record stream: records queue for one writer thread,
// which commits them in batches on a connection of its own; its sync thread
// syncs the log before their records are answered, and the checkpointer
// copies the log back into the database file.
class SqliteWriter {
 public:
  SqliteWriter(const std::string& path, const StoreOptions& options);
  ~SqliteWriter();

  // As RecordStore::storeRecord.
  void submit(RecordToStore record, std::function<void(std::optional<std::int64_t>)> done);
  void close();
  // False for good once a sync failed: only a restart, and SQLite's
  // recovery, may serve again.
  bool healthy();
  std::size_t queued() const;
  std::size_t capacity() const;

 private:
  std::optional<std::vector<std::int64_t>> commit(const std::vector<PendingRecord>& batch);
  bool recover();
  bool check();

  const int recentDays_;
  const std::shared_ptr<const StoreFaults> faults_;
  std::unique_ptr<SqliteWriterConnection> writerConnection_;
  FailedSync failedSync_;            // a sync of the log or the database file failed
  SqliteCheckpointer checkpointer_;  // the writer connection's checkpoints
  SqliteLogSync logSync_;            // the writer's sync thread's alone
  GroupCommitWriter writer_;         // last: its thread starts when all else is ready
};

}  // namespace netcheck::server
