#include <windows.h>

#include <optional>
#include <string>

#include "inventory/inventory.h"
#include "inventory/routes.h"
#include "inventory/system_access.h"
#include "windows/text_conversion.h"

namespace netcheck {
namespace {

// "C:\Windows\system32\route.exe", from the system's own answer: never a
// route.exe found through the search path or in the current folder.
std::optional<std::string> routeProgramPath() {
  wchar_t folder[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return std::nullopt;
  std::optional<std::string> path = utf8FromWide(std::wstring_view(folder, length));
  if (!path) return std::nullopt;
  return *path + "\\route.exe";
}

}  // namespace

std::string routeListingText(std::string_view listing, unsigned codePage) {
  std::optional<std::string> text = utf8FromCodePage(listing, codePage);
  if (!text) return std::string(kRoutesUnavailable);
  return *text;
}

std::string getRoutes() {
  std::optional<std::string> program = routeProgramPath();
  if (!program) return std::string(kRoutesUnavailable);
  std::optional<std::string> output = captureProgramOutput(*program, {"route.exe", "print", "-4"});
  if (!output) return std::string(kRoutesUnavailable);
  // Console programs write in the OEM code page (936 on a Chinese Windows).
  return routeListingText(*output, GetOEMCP());
}

}  // namespace netcheck
