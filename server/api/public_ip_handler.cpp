#include "api/api_handlers.h"
#include "api/method_check.h"

namespace netcheck::server {

Handler makePublicIPHandler() {
  return [](const HttpRequest& request, Reply reply) {
    if (auto refused = refuseOtherMethods(request, {"GET", "HEAD"})) return reply(*refused);
    // Made with as few allocations as it can be: it is the busiest reply.
    HttpResponse response;
    response.headers.reserve(2);
    response.headers.emplace_back("Content-Type", "application/json");
    response.headers.emplace_back("Cache-Control", "no-store");
    std::string ip = ipText(request.client);
    response.body.reserve(ip.size() + 10);
    response.body += "{\"ip\":\"";
    response.body += ip;
    response.body += "\"}";
    reply(std::move(response));
  };
}

}  // namespace netcheck::server
