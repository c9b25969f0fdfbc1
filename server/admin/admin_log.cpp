#include "admin/admin_log.h"

#include <iostream>

namespace netcheck::server {

void logAdminEvent(const nlohmann::json& line) {
  std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace netcheck::server
