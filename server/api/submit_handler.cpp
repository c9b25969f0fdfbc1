/*
 * Handles record submissions: a request must pass the method, size, media-type and per-client rate
 * checks, and then its body is checked and parsed. Fields are derived from the client's address
 * and the carrier table, and the record is handed to the store. The reply is sent only from the
 * store's callback, which answers with the new id or 503. The store, the carrier table and the
 * series are captured by reference, so they must outlive the returned handler.
 */
#include <chrono>
#include <memory>
#include <variant>

#include "api/api_handlers.h"
#include "api/media_type.h"
#include "api/method_check.h"
#include "api/rate_limiter.h"
#include "api/refusals.h"
#include "rules/record_check.h"
#include "rules/verdict.h"

namespace netcheck::server {

Handler makeSubmitHandler(RecordStore& store, const CarrierTable& carriers, RecordSeries& series,
                          SubmitSettings settings) {
  // The limiter sits behind a shared pointer captured by value, so every copy of the handler, and
  // so every request, shares one rate table.
  auto limiter = std::make_shared<RateLimiter>(settings.submitRate, settings.rateTableSize);
  return [&store, &carriers, &series, settings, limiter](const HttpRequest& request, Reply reply) {
    if (auto refused = refuseOtherMethods(request, {"POST"})) return reply(*refused);
    if (request.body.size() > settings.maxRecordBytes) return reply(refusal(413));
    if (!isMediaType(request.header("Content-Type"), "application/json")) {
      return reply(refusal(415));
    }
    // The cheap checks come before checkRecord, so a request that is too large, of the wrong type
    // or over its rate never costs a parse.
    int retryAfter = 0;
    if (!limiter->allow(request.client, retryAfter)) {
      HttpResponse response = refusal(429);
      response.set("Retry-After", std::to_string(retryAfter));
      return reply(std::move(response));
    }
    auto checked = checkRecord(request.body);
    if (auto* refused = std::get_if<RecordRefusal>(&checked)) {
      return reply(refusal(400, refused->message));
    }
    RecordToStore record;
    record.peerIP = ipText(request.client);
    record.data = std::move(std::get<ClientData>(checked));
    record.derived = deriveFields(record.data, record.peerIP, carriers);
    // Taken just before the hand-over, so recordStored measures only the time the store needed.
    auto handedOver = std::chrono::steady_clock::now();
    // Copied now because the record is moved into storeRecord, and its fields cannot be read after
    // that.
    std::string verdict = record.derived.verdict;
    std::string publicCarrier = record.derived.publicCarrier;
    store.storeRecord(std::move(record),
                      [reply, &series, handedOver, verdict,
                       publicCarrier](std::optional<std::int64_t> id) {
                        // With no id the store did not take the record; the client gets 503 and
                        // the refusal is counted. An id of 42 instead gives the body {"id":42}.
                        if (!id) {
                          series.recordRefusedByStore();
                          return reply(refusal(503));
                        }
                        series.recordStored(std::chrono::steady_clock::now() - handedOver);
                        series.countVerdict(verdict, publicCarrier);
                        HttpResponse response;
                        response.set("Content-Type", "application/json");
                        response.body = "{\"id\":" + std::to_string(*id) + "}";
                        reply(std::move(response));
                      });
  };
}

}  // namespace netcheck::server
