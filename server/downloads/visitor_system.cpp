#include "downloads/visitor_system.h"

namespace netcheck::server {

std::string_view visitorSystem(std::string_view userAgent) {
  auto has = [userAgent](std::string_view word) {
    return userAgent.find(word) != std::string_view::npos;
  };
  // Phones first: Android says Linux, and iOS says "like Mac OS X".
  if (has("Android") || has("iPhone") || has("iPad") || has("iPod")) return "phone";
  if (has("Windows")) return "windows";
  if (has("Macintosh") || has("Mac OS X")) return "macos";
  if (has("CrOS")) return "";  // a Chromebook runs none of the packages
  if (has("Linux") || has("X11")) return "linux";
  return "";
}

}  // namespace netcheck::server
