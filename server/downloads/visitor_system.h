#pragma once

#include <string_view>

namespace netcheck::server {

// The computer a browser runs on, from its User-Agent: "windows", "macos",
// "linux", "phone" (Android, iPhone, iPad: the check runs on a computer),
// or "" when it cannot be told.
std::string_view visitorSystem(std::string_view userAgent);

}  // namespace netcheck::server
