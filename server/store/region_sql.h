#pragma once

#include <string>
#include <string_view>

namespace netcheck::server {

// The SQL that keeps a read inside a region, given the placeholders its city
// and district are bound to (NULL city: the whole province; NULL district:
// the whole city). Always bound, never spliced in: the names come from
// accounts and addresses.

// For a row of schools; `table` qualifies its columns ("s" gives s.city).
std::string schoolInRegionSql(std::string_view city, std::string_view district,
                              std::string_view table = {});
// For a row of another table that names its school in `schoolIdColumn`.
std::string rowInRegionSql(std::string_view city, std::string_view district,
                           std::string_view schoolIdColumn);

}  // namespace netcheck::server
