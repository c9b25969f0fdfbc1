/*
 * Holds the current DownloadSet behind a mutex and swaps in a newly read set on reload, so readers
 * always get one complete set.
 */
#include "downloads/download_catalog.h"

#include <variant>

namespace netcheck::server {

DownloadCatalog::DownloadCatalog(DownloadSet first)
    : current_(std::make_shared<const DownloadSet>(std::move(first))) {}

std::shared_ptr<const DownloadSet> DownloadCatalog::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// The manifest is read outside the lock, which is held only for the swap; on failure the old set
// stays and the reason is returned.
std::string DownloadCatalog::reload() {
  std::string folder = current()->folder;
  auto loaded = loadDownloadSet(folder);
  if (auto* why = std::get_if<std::string>(&loaded)) return *why;
  auto next = std::make_shared<const DownloadSet>(std::move(std::get<DownloadSet>(loaded)));
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
  return "";
}

bool sameServerUrl(const std::string& a, const std::string& b) {
  auto trimmed = [](std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  return trimmed(a) == trimmed(b);
}

}  // namespace netcheck::server
