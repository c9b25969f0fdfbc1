/*
 * Makes a school's grouping key with utf8proc's NFKC mapping and trims white space at both ends,
 * so width variants and stray spaces group together.
 */
#include "rules/school_key.h"

#include <utf8proc.h>

#include <cstdlib>

#include "common/white_space.h"

namespace netcheck::server {

std::string schoolKey(std::string_view schoolName) {
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(schoolName.data()),
      static_cast<utf8proc_ssize_t>(schoolName.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (length < 0) {
    // Not UTF-8 (a checked record always is): the name groups as it stands.
    return std::string(trimWhiteSpace(schoolName));
  }
  std::string normalized(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  // utf8proc_map returns a malloc'd buffer owned by the caller, freed once copied.
  std::free(mapped);
  return std::string(trimWhiteSpace(normalized));
}

}  // namespace netcheck::server
