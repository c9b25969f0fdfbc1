#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// Records per piece of the export: about 3 MB at 6 KB a record.
constexpr int kCsvPageRecords = 500;
// A piece ends once it holds this many bytes, however few records that is.
constexpr std::size_t kCsvPieceBytes = 4 << 20;

// Which records the export holds: the overview's filters, applied to each
// record (its verdict; its public or one of its DNS carriers; a substring of
// its school key or spelling), and a range of receiving times [from, to).
struct CsvFilter {
  std::optional<std::string> verdict;
  std::optional<std::string> carrier;
  std::optional<std::string> search;
  std::optional<std::int64_t> from;  // Unix seconds
  std::optional<std::int64_t> to;    // Unix seconds, excluded

  bool matches(const StoredRecord& record) const;
};

// The whole export as a body made while it is sent: the header line, then
// the records that match `filter`, oldest first, a piece of `pageRecords`
// records read or `maxPieceBytes` at a time, each read from the store a few
// records at a time, so that the export never holds more than a piece. A
// read the store fails fails its piece.
BodySource csvExportSource(RecordStore& store, CsvFilter filter = {},
                           int pageRecords = kCsvPageRecords,
                           std::size_t maxPieceBytes = kCsvPieceBytes);
// GET /admin/export.csv: that body, as an attachment.
HttpResponse csvExportResponse(RecordStore& store, CsvFilter filter = {});

// The header line of the export in the view's Chinese labels, CRLF-terminated,
// after a UTF-8 byte order mark so that spreadsheet programs read it right.
std::string csvHeader();
// One record as an RFC 4180 line (CRLF-terminated); the verdict as the view
// labels it, times in RFC 3339 UTC.
void appendCsvRow(std::string& out, const StoredRecord& record);
// One RFC 4180 cell; a text that a spreadsheet would take for a formula
// (starting with = + - @ TAB or CR) gets a leading apostrophe.
void appendCsvCell(std::string& out, std::string_view text);

}  // namespace netcheck::server
