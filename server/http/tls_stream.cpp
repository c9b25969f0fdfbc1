#include "http/tls_stream.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <new>

namespace netcheck::server {

namespace net = boost::asio;

struct TlsStream::WaitState {
  net::basic_stream_socket<net::ip::tcp, IoExecutor>* socket = nullptr;  // null once gone
  std::uint64_t generation = 0;  // the wait a deadline belongs to
  bool timedOut = false;
};

TlsStream::TlsStream(PlainStream next, SSL_CTX* context)
    : next_(std::move(next)), timer_(next_.get_executor()), waitState_(std::make_shared<WaitState>()) {
  waitState_->socket = &next_.socket();
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) throw std::bad_alloc();
  // A write may end within its buffer and may be asked again from a copy.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  boost::system::error_code ignored;  // a socket already closed fails its first operation
  next_.socket().non_blocking(true, ignored);
  SSL_set_fd(ssl_, static_cast<int>(next_.socket().native_handle()));
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  waitState_->socket = nullptr;
  SSL_free(ssl_);
}

void TlsStream::expires_at(Clock::time_point when) {
  expiry_ = when;
  next_.expires_at(when);
}

void TlsStream::expires_never() {
  expiry_ = Clock::time_point::max();
  next_.expires_never();
}

std::string& TlsStream::writeScratch() {
  thread_local std::string scratch;
  return scratch;
}

void* TlsStream::keepWrite(void* data, std::size_t size) {
  if (data != keptWrite_.data()) keptWrite_.assign(static_cast<const char*>(data), size);
  return keptWrite_.data();
}

void TlsStream::dropKeptWrite() {
  if (keptWrite_.capacity() > 0) std::string().swap(keptWrite_);
}

TlsStream::Step TlsStream::attempt(Attempt what, void* data, std::size_t size,
                                   boost::beast::flat_buffer* into, error_code& ec,
                                   std::size_t& done) {
  ERR_clear_error();
  int result = 0;
  switch (what) {
    case Attempt::kHandshake:
      result = SSL_do_handshake(ssl_);
      if (result == 1) return Step::kDone;
      break;
    case Attempt::kShutdown:
      result = SSL_shutdown(ssl_);
      if (result == 0) result = SSL_shutdown(ssl_);  // ours is sent: now the client's
      if (result == 1) return Step::kDone;
      break;
    case Attempt::kRead:
      if (size == 0) return Step::kDone;
      result = SSL_read_ex(ssl_, data, size, &done);
      if (result == 1) return Step::kDone;
      break;
    case Attempt::kReadInto: {
      thread_local char scratch[kRecordBytes];
      std::size_t got = 0;
      result = SSL_read_ex(ssl_, scratch, std::min(size, sizeof scratch), &got);
      if (result == 1) {
        done = net::buffer_copy(into->prepare(got), net::buffer(scratch, got));
        into->commit(done);
        return Step::kDone;
      }
      break;
    }
    case Attempt::kWrite:
      if (size == 0) return Step::kDone;
      result = SSL_write_ex(ssl_, data, size, &done);
      if (result == 1) return Step::kDone;
      break;
  }
  int savedErrno = errno;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = net::error::eof;  // the client's close_notify
      break;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0 && savedErrno != 0) {
        ec = error_code(savedErrno, boost::system::system_category());
      } else {
        ec = net::ssl::error::stream_truncated;  // the connection ended without close_notify
      }
      break;
    default: {
      unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = net::ssl::error::stream_truncated;
      } else {
        ec = error_code(static_cast<int>(code), net::error::get_ssl_category());
      }
      break;
    }
  }
  done = 0;
  ERR_clear_error();
  return Step::kDone;
}

void TlsStream::wait(Step step, std::function<void(error_code)> then) {
  std::shared_ptr<WaitState> state = waitState_;
  std::uint64_t generation = ++state->generation;
  state->timedOut = false;
  bool timed = expiry_ != Clock::time_point::max();
  if (timed) {
    timer_.expires_at(expiry_);
    timer_.async_wait([state, generation](error_code ec) {
      if (ec || state->socket == nullptr || state->generation != generation) return;
      state->timedOut = true;
      error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  auto type = step == Step::kWantRead ? net::socket_base::wait_read : net::socket_base::wait_write;
  next_.socket().async_wait(
      type, [this, state, generation, timed, then = std::move(then)](error_code ec) {
        bool timedOut = state->timedOut && state->generation == generation;
        ++state->generation;  // a late deadline no longer applies
        if (timed) timer_.cancel();
        if (timedOut) ec = boost::beast::error::timeout;
        then(ec);
      });
}

}  // namespace netcheck::server
