/*
 * Builds one-line JSON log records and writes them to standard error. `requestLogLine` and
 * `eventLogLine` fill an ordered JSON object, so members keep the order they were set in, starting
 * with the time from `logTimeNow`. `writeLogLine` then sends the text with a line feed.
 */
#include "http/log_line.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

namespace netcheck::server {
namespace {

// Log text comes from clients: invalid UTF-8 is replaced, never thrown on.
std::string dumpLine(const nlohmann::ordered_json& line) {
  // With indent -1 the dump is compact, on one line. With ensure_ascii false, valid non-ASCII text
  // stays as UTF-8 rather than being escaped.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string logTimeNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // This is the fraction within the second: 12.345 s after the epoch gives 345.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // The text continues after the 19 characters strftime wrote; 7 ms gives ".007Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis.count()));
  return text;
}

std::string requestLogLine(const RequestLogEntry& entry) {
  nlohmann::ordered_json line;
  line["time"] = logTimeNow();
  line["client"] = entry.client;
  line["method"] = entry.method;
  line["path"] = entry.path;
  line["status"] = entry.status;
  line["bytes"] = entry.bytes;
  // Rounds to three decimals: 12.34567 becomes 12345.67, then 12346, then 12.346.
  line["ms"] = std::round(entry.milliseconds * 1000) / 1000;
  if (entry.cut) line["cut"] = true;
  return dumpLine(line);
}

std::string eventLogLine(std::string_view event,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  nlohmann::ordered_json line;
  line["time"] = logTimeNow();
  line["event"] = event;
  // A field with a name already set, such as "time", replaces that value in place.
  for (const auto& [name, value] : fields) line[name] = value;
  return dumpLine(line);
}

void writeLogLine(std::string line) {
  line.push_back('\n');
  std::size_t done = 0;
  // A partial write sends the rest in another call; an error or zero-byte write drops what is
  // left.
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;  // a closed or full log must not stop the service
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace netcheck::server
