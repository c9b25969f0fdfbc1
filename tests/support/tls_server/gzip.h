#pragma once

#include <string>
#include <string_view>

namespace netcheck::tlstest {

// `data` in the gzip format (RFC 1952).
std::string gzipCompress(std::string_view data);

}  // namespace netcheck::tlstest
