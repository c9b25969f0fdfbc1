#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "common/record/client_data.h"
#include "sample_client_data.h"

namespace netcheck::testing {

// A request as the transport hands it over, from `client` (address text).
inline server::HttpRequest makeRequest(
    std::string method, std::string target, std::string client = "198.51.100.7",
    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  server::HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.client = *parseIP(client);
  request.peer = request.client;
  return request;
}

// Calls `handler` and returns the reply it gave before returning; a handler
// that has not answered yet fails the test.
inline server::HttpResponse callNow(const server::Handler& handler,
                                    const server::HttpRequest& request) {
  std::optional<server::HttpResponse> got;
  int calls = 0;
  handler(request, [&](server::HttpResponse response) {
    ++calls;
    got = std::move(response);
  });
  EXPECT_EQ(calls, 1);
  if (!got) return server::HttpResponse{0, {}, {}};
  return *got;
}

// The header `name` of `response`, or empty.
inline std::string headerOf(const server::HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// A record as the check program sends it.
inline ClientData sampleRecord() { return sampleClientData("第一中学"); }

}  // namespace netcheck::testing
