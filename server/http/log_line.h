#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::server {

// What the log keeps of one answered request: never a body, a query, a
// header value or a cookie.
struct RequestLogEntry {
  std::string client;  // the client address text
  std::string method;
  std::string path;  // without the query
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes sent
  double milliseconds = 0;  // from the request's first byte to the reply's last
  bool cut = false;         // the body ended early (a failed piece, a lost client)
};

// {"time":"...","client":...,"method":...,"path":...,"status":N,"bytes":N,"ms":N},
// with "cut":true after them for a body that ended early.
std::string requestLogLine(const RequestLogEntry& entry);

// {"time":"...","event":EVENT, then each field as a string member}
std::string eventLogLine(std::string_view event,
                         const std::vector<std::pair<std::string, std::string>>& fields = {});

// Writes the line and a line feed to standard error in one write, so lines
// from several threads never interleave.
void writeLogLine(std::string line);

// The current UTC time as RFC 3339 with milliseconds.
std::string logTimeNow();

}  // namespace netcheck::server
