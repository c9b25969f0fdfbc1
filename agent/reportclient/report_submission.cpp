#include <string>
#include <string_view>

#include "common/record/client_data.h"
#include "reportclient/failure_text.h"
#include "reportclient/https_client.h"
#include "reportclient/reportclient.h"

namespace netcheck {
namespace {

// What is printed of a longer refusal body.
constexpr std::size_t kRefusalBodyCap = 1024 * 1024;

}  // namespace

std::string submitReport(HttpsClient& client, std::string_view serverBaseURL,
                         const ClientData& data) {
  HttpsRequest request;
  request.method = "POST";
  request.url = exchangeURL(serverBaseURL, "/api/client_submit");
  request.body = toJSON(data);
  request.contentType = "application/json";
  request.bodyCap = kRefusalBodyCap;
  request.skipBodyOf200 = true;
  HttpsReply reply = client.send(request);
  if (!reply.received) {
    return submissionFailedLine(reply.lastURL, reply.failure);
  }
  if (reply.status == 200) {
    return submissionAcceptedLine();
  }
  // A read failure or the cap ends the body; what was read is printed.
  return submissionRefusedLine(reply.status, reply.body);
}

}  // namespace netcheck
