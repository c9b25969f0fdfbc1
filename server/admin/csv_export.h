#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// Records per piece of the export: about 3 MB at 6 KB a record.
constexpr int kCsvPageRecords = 500;
// A piece ends once it holds this many bytes, however few records that is.
constexpr std::size_t kCsvPieceBytes = 4 << 20;

class LocalTime;

// Which records the export holds: those of the schools the overview lists
// for the same filters (by school key), of them only those with `verdict`
// when it is given, received in [from, to).
struct CsvFilter {
  // The keys of the schools the overview's filters match; absent: every school.
  std::shared_ptr<const std::unordered_set<std::string>> schoolKeys;
  std::optional<std::string> verdict;
  std::optional<std::int64_t> from;  // Unix seconds
  std::optional<std::int64_t> to;    // Unix seconds, excluded
  RegionScope scope;  // the account's, applied by the store's reads

  bool matches(const StoredRecord& record) const;
};

// The columns of the export: every one, or all but the long texts (the
// interfaces and the routing table), which make each row many lines tall.
enum class CsvColumns { kAll, kShort };

// How the rows are written: the columns, and the zone of the local time
// column (nullptr: UTC).
struct CsvLayout {
  CsvColumns columns = CsvColumns::kAll;
  const LocalTime* time = nullptr;
};

// The whole export as a body made while it is sent: the header line, then
// the records that match `filter`, oldest first, a piece of `pageRecords`
// records read or `maxPieceBytes` at a time, each read from the store a few
// records at a time, so that the export never holds more than a piece. A
// read the store fails fails its piece.
BodySource csvExportSource(RecordStore& store, CsvFilter filter = {}, CsvLayout layout = {},
                           int pageRecords = kCsvPageRecords,
                           std::size_t maxPieceBytes = kCsvPieceBytes);
// GET /admin/export.csv: that body, as an attachment.
HttpResponse csvExportResponse(RecordStore& store, CsvFilter filter = {}, CsvLayout layout = {});

// The header line of the export in the view's Chinese labels, CRLF-terminated,
// after a UTF-8 byte order mark so that spreadsheet programs read it right.
std::string csvHeader(const CsvLayout& layout = {});
// One record as an RFC 4180 line (CRLF-terminated); the verdict as the view
// labels it; its time as local "2026-12-18 06:32:20" (a spreadsheet reads
// it as a date), the zone's offset then, and RFC 3339 UTC for programs.
void appendCsvRow(std::string& out, const StoredRecord& record, const CsvLayout& layout = {});
// One RFC 4180 cell; a text that a spreadsheet would take for a formula
// (starting with = + - @ TAB or CR) gets a leading apostrophe.
void appendCsvCell(std::string& out, std::string_view text);

}  // namespace netcheck::server
