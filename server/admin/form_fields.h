#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck::server {

// The fields of an application/x-www-form-urlencoded body ('+' is a space);
// the first of a repeated name wins. nullopt on a bad percent escape.
std::optional<std::map<std::string, std::string>> parseFormBody(std::string_view body);

// The value of cookie `name` in a Cookie header; nullopt when absent.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

}  // namespace netcheck::server
