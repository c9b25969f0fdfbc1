#pragma once

#include <string>
#include <string_view>

#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// Records per piece of the export: about 3 MB at 6 KB a record.
constexpr int kCsvPageRecords = 500;

// The whole export as a body made while it is sent: the header line, then
// the records oldest first, one page of `pageRecords` a piece, so that the
// export never holds more than a page. A page the store fails to read fails
// its piece.
BodySource csvExportSource(RecordStore& store, int pageRecords = kCsvPageRecords);
// GET /admin/export.csv: that body, as an attachment.
HttpResponse csvExportResponse(RecordStore& store);

// The header line of the export, CRLF-terminated, after a UTF-8 byte order
// mark so that spreadsheet programs read the Chinese text right.
std::string csvHeader();
// One record as an RFC 4180 line (CRLF-terminated).
void appendCsvRow(std::string& out, const StoredRecord& record);
// One RFC 4180 cell; a text that a spreadsheet would take for a formula
// (starting with = + - @ TAB or CR) gets a leading apostrophe.
void appendCsvCell(std::string& out, std::string_view text);

}  // namespace netcheck::server
