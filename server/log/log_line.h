#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netcheck::server {

// The longest log line, its line feed included; longer text is cut.
constexpr std::size_t kMaxLogLine = 4096;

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

using LogFields = std::vector<std::pair<std::string, std::string>>;

// {"time":"...","client":...,"method":...,"path":...,"status":N,"bytes":N,"ms":N},
// with "cut":true after them for a body that ended early. A long method or
// path is cut so that the line fits kMaxLogLine.
std::string requestLogLine(const RequestLogEntry& entry);
// The same line appended to `line`, for a caller that keeps its buffer.
void appendRequestLogLine(std::string& line, const RequestLogEntry& entry);

// {"time":"...","event":EVENT, then each field as a string member}; long
// values are cut so that the line fits kMaxLogLine.
std::string eventLogLine(std::string_view event, const LogFields& fields = {});

// Appends `text` as a JSON string (quotes included) of at most `maxBytes`
// bytes: ", \ and control characters escaped, invalid UTF-8 replaced by
// U+FFFD, and a text that does not fit cut at a character boundary.
void appendJsonString(std::string& out, std::string_view text, std::size_t maxBytes);

// The current UTC time as RFC 3339 with milliseconds.
std::string logTimeNow();
void appendLogTime(std::string& out);

}  // namespace netcheck::server
