#pragma once

#include <string>

#include "http/message.h"

namespace netcheck::server {

// The answers of the admin side. Each carries the headers every admin answer
// has: a Content-Security-Policy without inline script or style, nosniff,
// and no caching where the content is private.

HttpResponse withSecurityHeaders(HttpResponse response);
HttpResponse htmlResponse(int status, std::string html);
HttpResponse jsonResponse(int status, std::string json);
// 303 to `location`.
HttpResponse redirectTo(std::string location);
// 503: the store could not be read or written.
HttpResponse storeFailed();
// 405 with `Allow: allow`.
HttpResponse methodNotAllowed(const char* allow);

}  // namespace netcheck::server
