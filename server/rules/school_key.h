#pragma once

#include <string>
#include <string_view>

namespace netcheck::server {

// The key that groups a school's records: the name in NFKC with Unicode
// white space trimmed at both ends.
std::string schoolKey(std::string_view schoolName);

}  // namespace netcheck::server
