/*
 * Maps reply statuses to redirect rules, and checks for an https scheme in any letter case.
 */
#include "reportclient/redirect_policy.h"

#include <string_view>

namespace netcheck {

RedirectKind redirectKindFor(int status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectKind::kAsGet;
    case 307:
    case 308:
      return RedirectKind::kSameMethod;
    default:
      return RedirectKind::kFinal;
  }
}

bool isHttpsURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != kScheme[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace netcheck
