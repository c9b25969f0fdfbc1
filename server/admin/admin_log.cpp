#include "admin/admin_log.h"

#include "log/logger.h"

namespace netcheck::server {

// Through the process's logger: the line gets its time, and a long value
// is cut so the line stays whole.
void logAdminEvent(const nlohmann::json& line) {
  std::string event = "admin_event";
  LogFields fields;
  for (const auto& item : line.items()) {
    const auto& value = item.value();
    std::string text = value.is_string()
                           ? value.get<std::string>()
                           : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (item.key() == "event") {
      event = text;
      continue;
    }
    fields.emplace_back(item.key(), std::move(text));
  }
  logEvent(event, fields);
}

}  // namespace netcheck::server
