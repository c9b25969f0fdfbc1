// The trim: gives a piece of the input, trims nothing more when applied
// again, and removes only white space.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/white_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view trimmed = netcheck::trimWhiteSpace(input);
  if (trimmed.data() < input.data() || trimmed.data() + trimmed.size() > input.data() + size) {
    std::abort();
  }
  if (netcheck::trimWhiteSpace(trimmed) != trimmed) std::abort();
  // What was removed at either end is white space alone.
  std::string_view head = input.substr(0, static_cast<std::size_t>(trimmed.data() - input.data()));
  std::string_view tail = input.substr(head.size() + trimmed.size());
  if (!netcheck::trimWhiteSpace(head).empty() || !netcheck::trimWhiteSpace(tail).empty()) {
    std::abort();
  }
  return 0;
}
