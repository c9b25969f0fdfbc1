#pragma once

#include <chrono>
#include <string>

namespace netcheck::server {

// How a notification is posted.
struct PostSettings {
  std::chrono::milliseconds timeout{10000};  // the whole exchange, connecting included
  std::string caFile;                        // extra trust anchors (PEM); empty: the system's
};

// What a target answered. `status` is 0 when no reply came (`failure` says
// why, in libcurl's words); `errcode` is the robots' "errcode" member of a
// JSON reply, -1 when there was none. The body itself is not kept.
struct PostOutcome {
  int status = 0;
  std::string failure;
  long errcode = -1;
};

// POSTs `body` as application/json to `url`, with certificate checks, no
// redirects followed and only http and https. Blocks up to the timeout.
PostOutcome postJson(const std::string& url, const std::string& body,
                     const PostSettings& settings);

}  // namespace netcheck::server
