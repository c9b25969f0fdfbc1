#pragma once

#include <string>
#include <string_view>

#include "store/record_store.h"

namespace netcheck::server {

// The header line of the export, CRLF-terminated, after a UTF-8 byte order
// mark so that spreadsheet programs read the Chinese text right.
std::string csvHeader();
// One record as an RFC 4180 line (CRLF-terminated).
void appendCsvRow(std::string& out, const StoredRecord& record);
// One RFC 4180 cell; a text that a spreadsheet would take for a formula
// (starting with = + - @) gets a leading apostrophe.
void appendCsvCell(std::string& out, std::string_view text);

}  // namespace netcheck::server
