/*
 * Converts a region scope between its stored text and RegionScope, and decides whether one scope
 * lies inside another. parseScope trims the text, splits it on slashes and refuses more than two
 * parts, empty parts, parts over kMaxPartBytes and control characters. storedScope reuses it but
 * turns a refusal into a scope that matches no school.
 */
#include "store/region_scope.h"

#include <vector>

#include "common/white_space.h"

namespace netcheck::server {
namespace {

constexpr std::size_t kMaxPartBytes = 100;

// A city or district name no account could mean: it matches no school.
constexpr std::string_view kNowhere = "\x01";

// The test is per byte, so multibyte UTF-8 characters, whose bytes are all 0x80 or above, pass.
bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string scopeText(const RegionScope& scope) {
  if (!scope.city) return "";
  if (!scope.district) return *scope.city;
  return *scope.city + "/" + *scope.district;
}

std::string scopeLabel(const RegionScope& scope) {
  return scope.wholeProvince() ? "全省" : scopeText(scope);
}

std::optional<RegionScope> parseScope(std::string_view text, std::string& why) {
  std::string whole(trimWhiteSpace(text));
  // Blank text gives a scope with no city, which is the whole province.
  if (whole.empty()) return RegionScope{};
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = whole.find('/', start);
    // With no further slash the rest of the text is the last part; "A / B" yields "A" and "B"
    // after trimming.
    std::size_t length = slash == std::string::npos ? std::string::npos : slash - start;
    parts.emplace_back(trimWhiteSpace(std::string_view(whole).substr(start, length)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // "A/B/C" gives three parts and is refused before any part is checked.
  if (parts.size() > 2) {
    why = "a scope is a city or CITY/DISTRICT, with one slash at most";
    return std::nullopt;
  }
  for (const std::string& part : parts) {
    // A leading or trailing slash, as in "A/", leaves an empty part.
    if (part.empty()) {
      why = "a scope's city and district must not be empty";
      return std::nullopt;
    }
    if (part.size() > kMaxPartBytes || hasControl(part)) {
      why = "a scope's city and district must be at most 100 bytes without control characters";
      return std::nullopt;
    }
  }
  RegionScope scope;
  scope.city = parts[0];
  if (parts.size() == 2) scope.district = parts[1];
  return scope;
}

RegionScope storedScope(std::string_view text) {
  std::string why;
  auto scope = parseScope(text, why);
  if (scope) return *scope;
  // An empty RegionScope would mean the whole province, so an unparsable text gets a city no
  // school has instead.
  return RegionScope{std::string(kNowhere), std::nullopt};
}

bool scopeContains(const RegionScope& outer, const RegionScope& inner) {
  if (outer.wholeProvince()) return true;
  // A whole-province inner scope has no city and so lies outside any city scope.
  if (inner.city != outer.city) return false;
  // A city-wide outer scope contains all its districts; a district outer scope needs the same
  // district, so a city-wide inner scope lies outside it.
  return !outer.district || inner.district == outer.district;
}

}  // namespace netcheck::server
