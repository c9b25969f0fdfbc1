#pragma once

#include <memory>
#include <string>

#include "store/record_store.h"

namespace netcheck::testing {

// Something that keeps the store's writer from committing while it lives.
class WriterBlock {
 public:
  virtual ~WriterBlock() = default;
};

// A fresh database of one kind for one test: an SQLite file in a temporary
// directory, or a PostgreSQL server of the test's own.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // "sqlite" or "postgres"; nullptr and `why` when this kind cannot run here.
  static std::unique_ptr<StoreBackend> make(const std::string& kind, std::string* why);

  virtual std::string url() const = 0;
  // Holds the database's write lock from a connection of the test's own.
  virtual std::unique_ptr<WriterBlock> blockWriter() = 0;
  // Runs SQL on a connection of the test's own.
  virtual void execute(const std::string& sql) = 0;

  std::unique_ptr<server::RecordStore> open(const server::StoreOptions& options = {});
};

}  // namespace netcheck::testing
