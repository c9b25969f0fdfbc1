#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace netcheck::server {

// Characters of a school name that the pages and the messages show in a
// line; the whole name goes into the page's title attribute.
inline constexpr std::size_t kShownNameCharacters = 60;

// `text` cut to `limit` characters (UTF-8 code points, never inside one)
// with "…" after it, or unchanged when it is not longer.
std::string shortened(std::string_view text, std::size_t limit = kShownNameCharacters);

}  // namespace netcheck::server
