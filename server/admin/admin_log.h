#pragma once

#include <nlohmann/json.hpp>

namespace netcheck::server {

// One JSON line on standard error for an admin event (a lockout, a failed
// store read), as the request log is. Never a password, token or cookie.
void logAdminEvent(const nlohmann::json& line);

}  // namespace netcheck::server
