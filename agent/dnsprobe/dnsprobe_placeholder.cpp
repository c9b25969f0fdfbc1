// Replaced by the real probe.
#include "dnsprobe/dnsprobe.h"
namespace netcheck {
std::string resolveDomainWithDNS(std::string_view, std::string_view) { return "解析失败: "; }
std::string resolveDomain(std::string_view) { return "解析失败: "; }
std::string getIPISP(std::string_view) { return "未知"; }
}  // namespace netcheck
