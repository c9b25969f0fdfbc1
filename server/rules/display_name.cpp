/*
 * Counts code points by skipping continuation bytes and cuts just before the one past `limit`:
 * with limit 2, "abc" gives "ab…".
 */
#include "rules/display_name.h"

namespace netcheck::server {

std::string shortened(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == limit) return std::string(text.substr(0, i)) + "…";
    ++characters;
  }
  return std::string(text);
}

}  // namespace netcheck::server
