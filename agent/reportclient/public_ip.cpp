#include <chrono>
#include <string>
#include <string_view>

#include "reportclient/https_client.h"
#include "reportclient/public_ip_decoder.h"
#include "reportclient/reportclient.h"

namespace netcheck {
namespace {

constexpr std::chrono::milliseconds kPublicIPLimit{5000};
// Most of a reply that is read; its first value must end inside.
constexpr std::size_t kPublicIPBodyCap = 64 * 1024;

}  // namespace

std::string getPublicIP(HttpsClient& client, std::string_view serverBaseURL) {
  HttpsRequest request;
  request.method = "GET";
  request.url = exchangeURL(serverBaseURL, "/api/ip");
  request.overallLimit = kPublicIPLimit;
  request.bodyCap = kPublicIPBodyCap;
  HttpsReply reply = client.send(request);
  if (!reply.received || reply.status != 200) {
    return {};
  }
  // What was read, up to the cap, decodes when its first value is complete
  // there; the rest of a longer body is never read.
  return decodePublicIP(reply.body).value_or(std::string());
}

}  // namespace netcheck
