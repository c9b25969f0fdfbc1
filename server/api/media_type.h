#pragma once

#include <optional>
#include <string_view>

namespace netcheck::server {

// Whether a Content-Type value names `type` ("application/json"), letter
// case ignored, parameters such as "; charset=utf-8" allowed.
bool isMediaType(std::optional<std::string_view> contentType, std::string_view type);

}  // namespace netcheck::server
