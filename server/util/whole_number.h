#pragma once

#include <optional>
#include <string>

namespace netcheck::server {

// Parses a whole decimal number in [min, max]; nullopt for anything else
// (a sign, spaces, a fraction, a number out of range, an empty text).
std::optional<long long> parseNumber(const std::string& text, long long min, long long max);

}  // namespace netcheck::server
