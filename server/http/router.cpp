/*
 * Scans entries in the order they were added; the first exact or prefix match wins, and an
 * unmatched path gets the fallback named "other", or a null handler when none is set.
 */
#include "http/router.h"

namespace netcheck::server {

void Router::add(std::string path, Handler handler, RunOn runOn) {
  entries_.push_back({std::move(path), std::move(handler), runOn, false});
}

void Router::addPrefix(std::string prefix, Handler handler, RunOn runOn) {
  entries_.push_back({std::move(prefix), std::move(handler), runOn, true});
}

void Router::setFallback(Handler handler) { fallback_ = std::move(handler); }

Route Router::find(std::string_view path) const {
  for (const Entry& entry : entries_) {
    if (path == entry.path) return {&entry.handler, entry.runOn, entry.path};
    // For prefix "/admin", "/admin/x" matches (length 8 > 6, char 6 is '/'), while
    // "/administrator" fails on the 'i'.
    bool below = entry.prefix && path.size() > entry.path.size() &&
                 path.substr(0, entry.path.size()) == entry.path && path[entry.path.size()] == '/';
    if (below) return {&entry.handler, entry.runOn, entry.path};
  }
  return {fallback_ ? &fallback_ : nullptr, RunOn::kIOThread, "other"};
}

}  // namespace netcheck::server
