/*
 * Builds the fallback view settings: the default zone and recent window, no carrier table (labels
 * then come from the empty table), no resolvers and no quiet time.
 */
#include "admin/view_context.h"

#include <stdexcept>

namespace netcheck::server {

std::shared_ptr<const ViewContext> defaultViewContext() {
  auto loaded = LocalTime::load(std::string(kDefaultTimeZone));
  // A zone that fails to load is fatal, thrown with the loader's message.
  if (auto* why = std::get_if<std::string>(&loaded)) throw std::runtime_error(*why);
  return std::make_shared<const ViewContext>(
      ViewContext{std::move(std::get<LocalTime>(loaded)), kDefaultRecentDays, nullptr, {}, 0});
}

}  // namespace netcheck::server
