#pragma once

// The writes of a reply, each given its own deadline: the client must take
// more of the reply within the write timeout (nginx's send_timeout), so a
// large reply to a slow link goes out whole, while a client that stops
// reading is cut after that timeout. No write's deadline passes the whole
// reply's, so a client that reads just enough to keep going is cut too.

#include <algorithm>
#include <chrono>
#include <utility>

namespace netcheck::server {

template <class Stream>
class PacedWrites {
 public:
  using executor_type = typename Stream::executor_type;
  using Clock = std::chrono::steady_clock;

  PacedWrites(Stream& stream, Clock::duration betweenWrites)
      : stream_(stream), betweenWrites_(betweenWrites) {}

  // A reply starts: its last byte is due by `replyDeadline`.
  void startReply(Clock::time_point replyDeadline) { replyDeadline_ = replyDeadline; }

  executor_type get_executor() { return stream_.get_executor(); }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    stream_.expires_at(std::min(Clock::now() + betweenWrites_, replyDeadline_));
    stream_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Stream& stream_;
  const Clock::duration betweenWrites_;
  Clock::time_point replyDeadline_ = Clock::time_point::max();
};

}  // namespace netcheck::server
