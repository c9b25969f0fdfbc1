#pragma once

#include <string_view>

namespace netcheck::server {

// The text of a file of server/admin/templates (compiled in); empty when
// there is none of that name.
std::string_view adminTemplate(std::string_view name);

}  // namespace netcheck::server
