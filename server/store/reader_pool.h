#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace netcheck::server {

// Connections for reads, shared by every thread: one is taken for each
// read and given back after it, and at most kIdle are kept waiting.
template <typename Connection>
class ReaderPool {
 public:
  static constexpr std::size_t kIdle = 8;
  using Open = std::function<std::unique_ptr<Connection>()>;
  // Whether an idle connection can still be used (the server may have cut it).
  using Usable = std::function<bool(Connection&)>;

  explicit ReaderPool(
      Open open, Usable usable = [](Connection&) { return true; })
      : open_(std::move(open)), usable_(std::move(usable)) {}

  // Runs `work` on an idle connection, or on a new one when none is; what
  // `work` or opening throws goes to the caller, and the connection with it.
  template <typename Work>
  auto use(Work work) {
    std::unique_ptr<Connection> connection = take();
    auto result = work(*connection);
    giveBack(std::move(connection));
    return result;
  }

 private:
  std::unique_ptr<Connection> take() {
    {
      std::lock_guard lock(mutex_);
      while (!idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        if (usable_(*connection)) return connection;
      }
    }
    return open_();
  }

  void giveBack(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdle) idle_.push_back(std::move(connection));
  }

  Open open_;
  Usable usable_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace netcheck::server
