// Replaced by the real inventory.
#include "inventory/inventory.h"
namespace netcheck {
std::string getOutboundIP() { return {}; }
InterfacesInfo getInterfacesInfo() { return {}; }
std::string getRoutes() { return "无法获取路由表"; }
}  // namespace netcheck
