#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reportclient/system_trust_roots.h"

namespace netcheck {

// One exchange as the report client asks for it; redirects are followed inside.
struct HttpsRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string body;         // sent with POST, its length known in advance
  std::string contentType;  // sent with POST
  // Covers the whole exchange, every redirect included; none when empty.
  std::optional<std::chrono::milliseconds> overallLimit;
  std::size_t bodyCap = 0;     // most bytes of the final reply body kept
  bool skipBodyOf200 = false;  // a 200 reply's body is not read
};

// The final reply of an exchange, or the cause of its failure.
struct HttpsReply {
  bool received = false;  // a final status line and its headers arrived
  int status = 0;
  std::string body;          // after gzip decoding, at most bodyCap bytes
  bool bodyOverCap = false;  // the body went on past bodyCap
  std::string lastURL;       // the URL last requested
  std::string failure;       // why no reply was received
};

// The one HTTPS client of a run. It keeps the pool of idle connections, so
// the submission can reuse the connection the public-address query opened.
class HttpsClient {
 public:
  // Reads the roots the system's trust settings add to libcurl's CA file.
  using SystemRootsReader = std::optional<std::vector<std::string>> (*)();

  // `caFile` replaces the system's trust store (tests only); empty uses the system's, with the
  // roots `systemRoots` reads (tests give their own reader).
  explicit HttpsClient(std::string caFile = {}, SystemRootsReader systemRoots = systemTrustedRoots);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends `request`, follows its redirects and returns the final reply.
  HttpsReply send(const HttpsRequest& request);

  // Changes how long a sent request may wait with nothing received (tests shorten it).
  void setReplyStallLimit(std::chrono::milliseconds limit);

  // Changes the limits of the name lookup with the TCP connect, and of the
  // TLS handshake after it (tests shorten them).
  void setConnectLimits(std::chrono::milliseconds connect, std::chrono::milliseconds handshake);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace netcheck
