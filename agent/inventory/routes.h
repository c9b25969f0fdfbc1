#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The single text that stands for every failure to capture the routing table.
inline constexpr std::string_view kRoutesUnavailable = "无法获取路由表";

// The whole stdout of "netstat -rn -f inet", netstat being found in the
// absolute entries of the colon-separated `searchPath`; kRoutesUnavailable when
// it is not found, cannot start, or does not exit with status 0.
std::string runRouteCommand(std::string_view searchPath);

// Windows: the output of "route.exe print -4", written in `codePage`, as
// UTF-8; kRoutesUnavailable when it does not read as that code page.
std::string routeListingText(std::string_view listing, unsigned codePage);

}  // namespace netcheck
