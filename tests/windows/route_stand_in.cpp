// A stand-in for Windows' route.exe, which Wine does not have: the tests copy
// it into the Wine prefix's system32, where netcheck.exe runs it from. It
// writes what "route print -4" printed on an English and on a Chinese
// Windows (code page 936), and checks that it was started as netcheck starts
// the real one. NETCHECK_ROUTE_STAND_IN picks what it does:
//   en (or unset)  the English listing (ASCII)
//   zh             the Chinese listing, in GBK
//   fail           half the listing, then exit status 1
//   stderr         256 KiB to standard error first, then the English listing
// Started with other arguments than "print -4", or with standard input that
// is not empty, it writes nothing and exits with status 2.

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <string>
#include <string_view>

#include "route_listings.h"

namespace {

using netcheck::testing::kChineseRouteListingGBK;
using netcheck::testing::kEnglishRouteListing;

void writeAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
      return;
    bytes.remove_prefix(written);
  }
}

bool startedAsExpected() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  bool expected = arguments != nullptr && count == 3 &&
                  std::wstring_view(arguments[1]) == L"print" &&
                  std::wstring_view(arguments[2]) == L"-4";
  LocalFree(arguments);
  if (!expected) return false;
  char byte;
  DWORD got = 0;
  BOOL read = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
  return read && got == 0;  // NUL: at its end at once
}

}  // namespace

int main() {
  if (!startedAsExpected()) return 2;
  const char* mode = std::getenv("NETCHECK_ROUTE_STAND_IN");
  std::string_view behaviour = mode != nullptr ? mode : "en";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (behaviour == "zh") {
    writeAll(out, kChineseRouteListingGBK);
  } else if (behaviour == "fail") {
    writeAll(out, kEnglishRouteListing.substr(0, kEnglishRouteListing.size() / 2));
    return 1;
  } else {
    if (behaviour == "stderr")
      writeAll(GetStdHandle(STD_ERROR_HANDLE), std::string(256 * 1024, 'e'));
    writeAll(out, kEnglishRouteListing);
  }
  return 0;
}
