#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindconfig/bind_views.h"

namespace netcheck::server {

// Writes every file under a temporary name in `directory`, then renames them
// into place in the given order (the zone files before the configuration
// that names them), so a reload never reads half a file. On a fault removes
// what it had not renamed yet and returns "PATH: why".
std::optional<std::string> writeBindFiles(const std::string& directory,
                                          const std::vector<BindFile>& files);

}  // namespace netcheck::server
