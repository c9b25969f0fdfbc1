#pragma once

#include <memory>
#include <string>

namespace netcheck {

// The one HTTPS client of a run. It keeps the pool of idle connections, so
// the submission can reuse the connection the public-address query opened.
class HttpsClient {
 public:
  // `caFile` adds a trust anchor file (tests only); empty uses the system's.
  explicit HttpsClient(std::string caFile = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace netcheck
