#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "downloads/download_manifest.h"

namespace netcheck::server {

// The downloads offered now: the set read at start, replaced on a reload
// only by one that checks out whole. Safe to use from any thread.
class DownloadCatalog {
 public:
  explicit DownloadCatalog(DownloadSet first);

  std::shared_ptr<const DownloadSet> current() const;
  // Reads the folder's manifest again; empty when the new set is in use,
  // otherwise why not (the old set stays).
  std::string reload();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DownloadSet> current_;
};

// The root URL compared without its trailing slashes and letter case.
bool sameServerUrl(const std::string& a, const std::string& b);

}  // namespace netcheck::server
