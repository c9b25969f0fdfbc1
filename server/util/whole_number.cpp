/*
 * Parses in base 10 with std::from_chars. The parse must use every character, not overflow and
 * fall within [min, max].
 */
#include "util/whole_number.h"

#include <charconv>

namespace netcheck::server {

std::optional<long long> parseNumber(const std::string& text, long long min, long long max) {
  long long number = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end || number < min || number > max) {
    return std::nullopt;
  }
  return number;
}

}  // namespace netcheck::server
