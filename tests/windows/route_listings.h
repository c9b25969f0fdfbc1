#pragma once

// Route listings recorded from Windows, for the route.exe stand-in and the
// tests that check what netcheck.exe makes of them.

#include <string_view>

namespace netcheck::testing {

// What "route print -4" printed on an English Windows.
inline constexpr std::string_view kEnglishRouteListing =
    "===========================================================================\r\n"
    "Interface List\r\n"
    "  6...52 54 00 0a 63 05 ......Intel(R) PRO/1000 MT Network Connection\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0     198.51.100.1     198.51.100.5     25\r\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
    "     198.51.100.0    255.255.255.0         On-link      198.51.100.5    281\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

// The same on a Chinese Windows, in its OEM code page 936 (GBK).
inline constexpr std::string_view kChineseRouteListingGBK =
    "===========================================================================\r\n"
    "\xbd""\xd3""\xbf""\xda""\xc1""\xd0""\xb1""\xed""\r\n"
    "  6...52 54 00 0a 63 05 ......Intel(R) PRO/1000 MT \xcd""\xf8""\xc2""\xe7""\xc1""\xac""\xbd""\xd3""\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 \xc2""\xb7""\xd3""\xc9""\xb1""\xed""\r\n"
    "===========================================================================\r\n"
    "\xbb""\xee""\xb6""\xaf""\xc2""\xb7""\xd3""\xc9"":\r\n"
    "\xcd""\xf8""\xc2""\xe7""\xc4""\xbf""\xb1""\xea""        \xcd""\xf8""\xc2""\xe7""\xd1""\xda""\xc2""\xeb""          \xcd""\xf8""\xb9""\xd8""       \xbd""\xd3""\xbf""\xda""   \xd4""\xbe""\xb5""\xe3""\xca""\xfd""\r\n"
    "          0.0.0.0          0.0.0.0     198.51.100.1     198.51.100.5     25\r\n"
    "        127.0.0.0        255.0.0.0            \xd4""\xda""\xc1""\xb4""\xc2""\xb7""\xc9""\xcf""         127.0.0.1    331\r\n"
    "     198.51.100.0    255.255.255.0            \xd4""\xda""\xc1""\xb4""\xc2""\xb7""\xc9""\xcf""      198.51.100.5    281\r\n"
    "===========================================================================\r\n"
    "\xd3""\xc0""\xbe""\xc3""\xc2""\xb7""\xd3""\xc9"":\r\n"
    "  \xce""\xde""\r\n";

}  // namespace netcheck::testing
