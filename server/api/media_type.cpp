/*
 * Compares the media type part of a Content-Type value against an expected type.
 */
#include "api/media_type.h"

#include <cctype>

namespace netcheck::server {

bool isMediaType(std::optional<std::string_view> contentType, std::string_view type) {
  if (!contentType) return false;
  // Everything from the first ';' on is parameters; with no ';' find gives npos and substr keeps
  // the whole value.
  std::string_view value = contentType->substr(0, contentType->find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() != type.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The unsigned char cast keeps bytes above 0x7F from reaching tolower as negative values; "
    // Application/JSON ; charset=utf-8" matches "application/json".
    if (std::tolower(static_cast<unsigned char>(value[i])) !=
        std::tolower(static_cast<unsigned char>(type[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace netcheck::server
