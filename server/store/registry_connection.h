#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace netcheck::server {

// A parameter of the list's statements: NULL, text or a number.
using RegistryValue = std::variant<std::monostate, std::string, std::int64_t>;
// A row as text; SQL that may read NULL says what it reads instead.
using RegistryRow = std::vector<std::string>;

// The one connection the list of schools is read and changed through. Its
// SQL is the same for both backends, with parameters $1, $2, ... each first
// written in that order.
class RegistryConnection {
 public:
  virtual ~RegistryConnection() = default;
  // A transaction that changes the list or moves records: writers of the
  // record stream wait until it ends, and it waits for their batches.
  virtual void beginChange() = 0;
  virtual void commit() = 0;
  // Never throws; a connection that cannot roll back counts as broken.
  virtual void rollback() = 0;
  virtual std::vector<RegistryRow> query(std::string_view sql,
                                         const std::vector<RegistryValue>& params = {}) = 0;
  // After an error: whether the connection is gone and must be opened anew,
  // and whether the error is a lost race (deadlock) worth one more try.
  virtual bool broken(const std::exception& error) const = 0;
  virtual bool retryable(const std::exception& error) const = 0;
};

}  // namespace netcheck::server
