/*
 * Concatenates the items with the separator only between neighbours, so an empty list gives an
 * empty string.
 */
#include "common/text_join.h"

namespace netcheck {

std::string joinTexts(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += separator;
    joined += items[i];
  }
  return joined;
}

}  // namespace netcheck
