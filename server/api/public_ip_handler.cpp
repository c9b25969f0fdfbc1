#include "api/api_handlers.h"
#include "api/method_check.h"

namespace netcheck::server {

Handler makePublicIPHandler() {
  return [](const HttpRequest& request, Reply reply) {
    if (auto refused = refuseOtherMethods(request, {"GET", "HEAD"})) return reply(*refused);
    HttpResponse response;
    response.set("Content-Type", "application/json");
    response.set("Cache-Control", "no-store");
    response.body = "{\"ip\":\"" + ipText(request.client) + "\"}";
    reply(std::move(response));
  };
}

}  // namespace netcheck::server
