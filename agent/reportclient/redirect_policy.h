#pragma once

#include <string_view>

namespace netcheck {

// How a reply status continues the exchange.
enum class RedirectKind {
  kFinal,       // the reply is the final one
  kAsGet,       // 301, 302, 303: follow with a GET, no body, no Content-Type
  kSameMethod,  // 307, 308: follow with the same method and body
};

// The redirect rule for `status` of a reply that names a Location.
RedirectKind redirectKindFor(int status);

// Redirects in a row at which the exchange fails instead of following.
inline constexpr int kRedirectLimit = 10;

// Whether `url` is absolute with the scheme https (any letter case).
bool isHttpsURL(std::string_view url);

}  // namespace netcheck
