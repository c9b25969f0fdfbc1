#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/school_registry.h"

namespace netcheck::server {

// A list file read: its schools, the rows that cannot be taken, or one line
// saying why the file as a whole cannot be read (not UTF-8, a wrong header).
struct SchoolListFile {
  std::vector<ListedSchool> schools;
  std::vector<ListRefusal> refusals;
  std::optional<std::string> unreadable;
};

// Reads the CSV (RFC 4180 quoting, as Excel writes it; CRLF or LF; UTF-8
// with or without a byte order mark) whose header is 学校代码,学校名称,地市,区县
// and optionally 别名, the aliases separated by "|". Each school keeps the
// line its row starts on.
SchoolListFile readSchoolList(std::string_view bytes);

// The same CSV of `schools`, as Excel's "CSV UTF-8" is: a byte order mark,
// CRLF line ends, quotes only where a field needs them. The 别名 column is
// written when a school has an alias, so that a list read and written again
// comes out the same.
std::string writeSchoolList(const std::vector<ListedSchool>& schools);

}  // namespace netcheck::server
