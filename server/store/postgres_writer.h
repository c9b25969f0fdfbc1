#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "store/group_commit_writer.h"
#include "store/postgres_batch_protocol.h"
#include "store/record_store.h"

namespace netcheck::server {

// The PostgreSQL store's record stream: records queue for one writer
// thread, which commits them in batches (PostgresBatchProtocol), checks the
// server while idle and reconnects while it fails.
class PostgresWriter {
 public:
  PostgresWriter(const std::string& url, const StoreOptions& options);
  ~PostgresWriter();

  // As RecordStore::storeRecord; a record holding a NUL character is
  // refused, as PostgreSQL's text holds none.
  void submit(RecordToStore record, std::function<void(std::optional<std::int64_t>)> done);
  void close();
  bool healthy();
  std::size_t queued() const;
  std::size_t capacity() const;

 private:
  bool checkWriter();
  bool reconnectWriter();

  PostgresBatchProtocol batches_;
  bool reconnectLogged_ = false;  // the writer thread's alone
  GroupCommitWriter writer_;      // last: its thread starts when all else is ready
};

}  // namespace netcheck::server
