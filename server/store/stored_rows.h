#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/record_store.h"

namespace netcheck::server {

// One row of a result, whichever backend read it; columns by position.
class StoredRow {
 public:
  virtual ~StoredRow() = default;
  virtual std::string text(int column) const = 0;
  virtual std::int64_t integer(int column) const = 0;
  virtual bool boolean(int column) const = 0;
};

// "SELECT <the record columns> FROM records <where>".
std::string recordSelect(std::string_view where);
// "SELECT <the summary columns> FROM schools <where>".
std::string schoolSelect(std::string_view where);

// A row of recordSelect() or schoolSelect() as the interface hands it out.
StoredRecord readRecord(const StoredRow& row);
SchoolSummary readSchool(const StoredRow& row);
// Adds a row of schoolTotalsSql() to `totals`.
void addTotalsRow(SchoolTotals& totals, const StoredRow& row);

// What a read from the pool does with an error that is not the database's
// answer: logs it and throws StoreReadFailed. Called inside a catch block.
[[noreturn]] void failRead(std::string_view backend);

}  // namespace netcheck::server
