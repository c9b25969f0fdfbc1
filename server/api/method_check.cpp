/*
 * Builds the 405 answer for a request whose method is not one of a handler's allowed methods.
 */
#include "api/method_check.h"

#include <string>

#include "api/refusals.h"

namespace netcheck::server {

std::optional<HttpResponse> refuseOtherMethods(const HttpRequest& request,
                                               std::initializer_list<std::string_view> allowed) {
  std::string allow;
  for (std::string_view method : allowed) {
    // Methods compare exactly, so "get" does not match "GET". The Allow list is only used on
    // refusal, where the loop has run to the end: {"GET", "HEAD"} gives "GET, HEAD".
    if (request.method == method) return std::nullopt;
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  HttpResponse response = refusal(405);
  response.set("Allow", allow);
  return response;
}

}  // namespace netcheck::server
