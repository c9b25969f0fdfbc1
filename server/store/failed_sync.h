#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace netcheck::server {

// Set once a sync of the store's files has failed. Linux reports a failed
// writeback once and may drop the pages it could not write: a later sync
// that succeeds does not bring them back, and SQLite's recovery discards
// every log frame after a lost one. Nothing committed since can be
// promised, so the store acknowledges no record more until the process is
// restarted and recovery has read the files as they are on disk.
class FailedSync {
 public:
  // Notes the failure; the first one is logged, with why.
  void note(std::string_view backend, const std::string& what);
  bool happened() const { return happened_.load(); }

 private:
  std::atomic<bool> happened_{false};
};

}  // namespace netcheck::server
