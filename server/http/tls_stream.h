#pragma once

// A server's TLS connection with OpenSSL working on the socket itself, as
// nginx does: a record goes straight from OpenSSL to the kernel and back,
// and an idle connection holds no buffer of its own (OpenSSL releases its
// record buffers, SSL_MODE_RELEASE_BUFFERS). Asio's ssl::stream keeps four
// record-sized buffers per connection for its memory pipe, about 68 KB.
//
// Used as Beast's streams are: async_read_some and async_write_some for
// HTTP, a deadline set before each operation (expires_at/after/never),
// next_layer() the TCP stream below, for what is read or closed beneath
// TLS. One operation of each direction at a time, on the connection's own
// I/O thread. The process ignores SIGPIPE (OpenSSL writes with write(2)).

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "http/server_core.h"

namespace netcheck::server {

using PlainStream = boost::beast::basic_stream<boost::asio::ip::tcp, IoExecutor>;

class TlsStream {
 public:
  using executor_type = IoExecutor;
  using next_layer_type = PlainStream;
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  TlsStream(PlainStream next, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  PlainStream& next_layer() { return next_; }

  // The deadline of the operations started after it, here and below TLS.
  void expires_at(Clock::time_point when);
  void expires_after(Clock::duration after) { expires_at(Clock::now() + after); }
  void expires_never() { expiry_ = Clock::time_point::max(); }

  // Bytes OpenSSL has read from the socket and not handed out yet (a
  // record, or part of one, read ahead).
  bool hasBuffered() const;

  // Handler: void(error_code).
  template <class Handler>
  void async_handshake(Handler&& handler) {
    start(Attempt::kHandshake, nullptr, 0, nullptr, std::forward<Handler>(handler));
  }
  // Sends close_notify and waits for the client's (or its close).
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    start(Attempt::kShutdown, nullptr, 0, nullptr, std::forward<Handler>(handler));
  }
  // Handler: void(error_code, std::size_t). The end of the stream is
  // net::error::eof after close_notify, ssl::error::stream_truncated
  // without it.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first = firstOf(buffers);
    start(Attempt::kRead, first.data(), first.size(), nullptr, std::forward<Handler>(handler));
  }
  // Reads what arrives (at most `most` bytes) into `buffer`, which is
  // grown only once bytes have come: a connection waiting holds nothing.
  template <class Handler>
  void async_read_into(boost::beast::flat_buffer& buffer, std::size_t most, Handler&& handler) {
    start(Attempt::kReadInto, nullptr, most, &buffer, std::forward<Handler>(handler));
  }
  // Sends the buffers' first bytes (up to one record) as one record.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    const void* data = nullptr;
    std::size_t size = 0;
    flatten(buffers, data, size);
    start(Attempt::kWrite, const_cast<void*>(data), size, nullptr,
          std::forward<Handler>(handler));
  }

 private:
  enum class Attempt { kHandshake, kShutdown, kRead, kReadInto, kWrite };
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, IoExecutor>;
  enum class Step { kDone, kWantRead, kWantWrite };
  // Shared with the deadline's timer, which may fire after the stream is
  // gone.
  struct WaitState {
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>* socket;  // null once gone
    // The deadline of the wait in progress; max() while none waits.
    Clock::time_point waitingUntil = Clock::time_point::max();
    // The time the timer is set to, while it is set.
    Clock::time_point armedFor = Clock::time_point::max();
    bool armed = false;
    bool timedOut = false;
  };

  // The largest plaintext of one record.
  static constexpr std::size_t kRecordBytes = 16384;

  template <class Buffers>
  static boost::asio::mutable_buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return {};
  }

  // One buffer is sent as it is; several are copied into one record's worth.
  template <class Buffers>
  void flatten(const Buffers& buffers, const void*& data, std::size_t& size) {
    auto begin = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    std::size_t count = 0;
    boost::asio::const_buffer only;
    for (auto it = begin; it != end; ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      if (++count == 1) only = buffer;
    }
    if (count <= 1) {
      data = only.data();
      size = std::min(only.size(), kRecordBytes);
      return;
    }
    std::string& joined = writeScratch();
    joined.clear();
    for (auto it = begin; it != end && joined.size() < kRecordBytes; ++it) {
      boost::asio::const_buffer buffer(*it);
      std::size_t take = std::min(buffer.size(), kRecordBytes - joined.size());
      joined.append(static_cast<const char*>(buffer.data()), take);
    }
    data = joined.data();
    size = joined.size();
  }

  // The thread's buffer for joining a write; copied into the stream's own
  // only when the write has to wait.
  static std::string& writeScratch();

  // One call into OpenSSL; `transferred` set to the bytes moved when kDone.
  Step attempt(Attempt what, void* data, std::size_t size, boost::beast::flat_buffer* into,
               error_code& ec, std::size_t& transferred);
  // Makes sure the timer fires no later than the deadline of the wait
  // about to start. The timer is left set when a wait ends: a connection
  // whose deadline moves later with each request (the idle timeout) sets
  // it once, and it is moved on when it fires early.
  void armDeadline();
  static void setTimer(const std::shared_ptr<WaitState>& state, Timer& timer,
                       Clock::time_point when);
  // Keeps a write's bytes while it waits, as OpenSSL wants them again.
  void* keepWrite(void* data, std::size_t size);
  void dropKeptWrite();

  template <class Handler>
  void start(Attempt what, void* data, std::size_t size, boost::beast::flat_buffer* into,
             Handler&& handler) {
    using Decayed = std::decay_t<Handler>;
    // From the I/O thread's recycled blocks: an operation a request.
    auto state = std::allocate_shared<Operation<Decayed>>(
        boost::asio::recycling_allocator<Operation<Decayed>>(),
        Operation<Decayed>{this, what, data, size, into, std::forward<Handler>(handler)});
    step(std::move(state), false);
  }

  template <class Handler>
  struct Operation {
    TlsStream* stream;
    Attempt what;
    void* data;
    std::size_t size;
    boost::beast::flat_buffer* into;
    Handler handler;
  };

  template <class Handler>
  void step(std::shared_ptr<Operation<Handler>> op, bool waited) {
    error_code ec;
    std::size_t transferred = 0;
    Step next = attempt(op->what, op->data, op->size, op->into, ec, transferred);
    if (next == Step::kDone) {
      if (op->what == Attempt::kWrite) dropKeptWrite();
      auto finish = [op, ec, transferred]() mutable { call(op->handler, ec, transferred); };
      if (waited) return finish();
      // Never from inside the call that started the operation.
      auto executor = boost::asio::get_associated_executor(op->handler, get_executor());
      boost::asio::post(executor, std::move(finish));
      return;
    }
    if (op->what == Attempt::kWrite) op->data = keepWrite(op->data, op->size);
    wait(next, std::move(op));
  }

  // Waits until the socket is readable or writable, within the deadline,
  // then takes the operation's next step.
  template <class Handler>
  void wait(Step next, std::shared_ptr<Operation<Handler>> op) {
    bool timed = expiry_ != Clock::time_point::max();
    waitState_->timedOut = false;
    waitState_->waitingUntil = expiry_;
    if (timed) armDeadline();
    auto type = next == Step::kWantRead ? boost::asio::socket_base::wait_read
                                        : boost::asio::socket_base::wait_write;
    next_.socket().async_wait(type, [this, op = std::move(op)](error_code ec) mutable {
      if (waitState_->timedOut) ec = boost::beast::error::timeout;
      waitState_->timedOut = false;
      waitState_->waitingUntil = Clock::time_point::max();  // a late deadline no longer applies
      if (ec) {
        if (op->what == Attempt::kWrite) dropKeptWrite();
        return call(op->handler, ec, 0);
      }
      step(std::move(op), true);
    });
  }

  template <class Handler>
  static void call(Handler& handler, error_code ec, std::size_t transferred) {
    if constexpr (std::is_invocable_v<Handler&, error_code, std::size_t>) {
      handler(ec, transferred);
    } else {
      handler(ec);
    }
  }

  PlainStream next_;
  Timer timer_;
  SSL* ssl_ = nullptr;
  Clock::time_point expiry_ = Clock::time_point::max();
  std::shared_ptr<WaitState> waitState_;
  std::string keptWrite_;
};

}  // namespace netcheck::server
