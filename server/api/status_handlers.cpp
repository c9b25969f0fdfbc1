// The operator's endpoints: health, metrics, and the answer to unknown paths.

#include "api/api_handlers.h"
#include "api/method_check.h"
#include "api/refusals.h"

namespace netcheck::server {

Handler makeHealthHandler(RecordStore& store) {
  return [&store](const HttpRequest& request, Reply reply) {
    if (auto refused = refuseOtherMethods(request, {"GET", "HEAD"})) return reply(*refused);
    bool healthy = store.healthy();
    HttpResponse response;
    response.status = healthy ? 200 : 503;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("Cache-Control", "no-store");
    response.body = healthy ? "ok" : "store unavailable";
    reply(std::move(response));
  };
}

Handler makeMetricsHandler(Metrics& metrics) {
  return [&metrics](const HttpRequest& request, Reply reply) {
    if (auto refused = refuseOtherMethods(request, {"GET", "HEAD"})) return reply(*refused);
    // The client address, not the peer: a request a local proxy relays for
    // someone else is that someone's.
    if (!isLoopback(request.client)) return reply(refusal(403));
    HttpResponse response;
    response.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.set("Cache-Control", "no-store");
    response.body = metrics.prometheusText();
    reply(std::move(response));
  };
}

Handler makeNotFoundHandler() {
  return [](const HttpRequest&, Reply reply) { reply(refusal(404)); };
}

Router makeServiceRouter(const ServiceParts& parts) {
  Router router;
  router.add("/api/ip", makePublicIPHandler());
  router.add("/api/client_submit",
             makeSubmitHandler(parts.store, parts.carriers, parts.metrics, parts.submit));
  // On the I/O thread: the answers are the writer's last view of the store
  // and counts kept in memory, so they never wait behind admin work or a
  // slow database (a scrape that timed out would read as the service down).
  router.add("/healthz", makeHealthHandler(parts.store));
  router.add("/metrics", makeMetricsHandler(parts.metrics));
  if (parts.admin) router.addPrefix("/admin", *parts.admin, RunOn::kBlockingPool);
  // The pieces of a file are read on the blocking pool too (HttpResponse::bodySource).
  if (parts.downloads) router.addPrefix("/download", *parts.downloads, RunOn::kBlockingPool);
  router.setFallback(makeNotFoundHandler());
  return router;
}

}  // namespace netcheck::server
