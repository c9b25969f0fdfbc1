#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace netcheck::server {

// nullopt when `request` uses one of `allowed`, else the 405 naming them.
std::optional<HttpResponse> refuseOtherMethods(const HttpRequest& request,
                                               std::initializer_list<std::string_view> allowed);

}  // namespace netcheck::server
