#pragma once

#include <nlohmann/json.hpp>

namespace netcheck::server {

// One event line for the admin side (a lockout, a failed
// store read), as the request log is. Never a password, token or cookie.
void logAdminEvent(const nlohmann::json& line);

}  // namespace netcheck::server
