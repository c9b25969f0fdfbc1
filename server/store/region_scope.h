#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck::server {

// The part of the province an account sees, or a page is narrowed to: the
// whole province, one city (地市), or one district (区县) of a city. Only
// registered schools have a region, so a scope other than the whole
// province leaves every unregistered name out.
struct RegionScope {
  std::optional<std::string> city;
  std::optional<std::string> district;  // only ever with a city

  bool wholeProvince() const { return !city; }
  bool operator==(const RegionScope&) const = default;
};

// The text an account keeps: "" for the whole province, "杭州市" or
// "杭州市/西湖区".
std::string scopeText(const RegionScope& scope);
// "全省", "杭州市" or "杭州市/西湖区", as lines and pages show it.
std::string scopeLabel(const RegionScope& scope);

// Reads "杭州市" or "杭州市/西湖区" (spaces around each part dropped); an
// empty text is the whole province. nullopt with `why` set (one English
// line) for a text of any other shape.
std::optional<RegionScope> parseScope(std::string_view text, std::string& why);
// The stored text back; a text that no longer parses sees nothing rather
// than everything.
RegionScope storedScope(std::string_view text);

// Whether `inner` lies inside `outer` (an account of `outer` may see it).
bool scopeContains(const RegionScope& outer, const RegionScope& inner);

}  // namespace netcheck::server
