#include "http/tls_stream.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <new>

namespace netcheck::server {

namespace net = boost::asio;

TlsStream::TlsStream(PlainStream next, SSL_CTX* context)
    : next_(std::move(next)),
      timer_(next_.get_executor()),
      waitState_(std::make_shared<WaitState>(WaitState{&next_.socket()})) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) throw std::bad_alloc();
  // A write may end within its buffer and may be asked again from a copy.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record in one read(2) rather than its header and then the rest; what
  // comes after it stays in OpenSSL, so a read is always tried before a wait.
  SSL_set_read_ahead(ssl_, 1);
  boost::system::error_code ignored;  // a socket already closed fails its first operation
  next_.socket().non_blocking(true, ignored);
  SSL_set_fd(ssl_, static_cast<int>(next_.socket().native_handle()));
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  waitState_->socket = nullptr;
  SSL_free(ssl_);
}

void TlsStream::expires_at(Clock::time_point when) { expiry_ = when; }

bool TlsStream::hasBuffered() const { return SSL_has_pending(ssl_) == 1; }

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
                                   std::size_t& transferred) {
  // SSL_get_error needs an empty queue; it is emptied after every failure
  // below, so it is only looked at here (clearing it costs more).
  if (ERR_peek_error() != 0) ERR_clear_error();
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
      result = SSL_read_ex(ssl_, data, size, &transferred);
      if (result == 1) return Step::kDone;
      break;
    case Attempt::kReadInto: {
      thread_local char scratch[kRecordBytes];
      std::size_t got = 0;
      result = SSL_read_ex(ssl_, scratch, std::min(size, sizeof scratch), &got);
      if (result == 1) {
        transferred = net::buffer_copy(into->prepare(got), net::buffer(scratch, got));
        into->commit(transferred);
        return Step::kDone;
      }
      break;
    }
    case Attempt::kWrite:
      if (size == 0) return Step::kDone;
      result = SSL_write_ex(ssl_, data, size, &transferred);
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
  transferred = 0;
  ERR_clear_error();
  return Step::kDone;
}

void TlsStream::armDeadline() {
  if (waitState_->armed && waitState_->armedFor <= expiry_) return;  // fires in time, then moves on
  setTimer(waitState_, timer_, expiry_);
}

void TlsStream::setTimer(const std::shared_ptr<WaitState>& state, Timer& timer,
                         Clock::time_point when) {
  state->armed = true;
  state->armedFor = when;
  timer.expires_at(when);  // a wait set before ends with operation_aborted
  timer.async_wait([state, &timer, when](error_code ec) {
    if (ec || state->socket == nullptr || state->armedFor != when) return;
    state->armed = false;
    if (state->waitingUntil == Clock::time_point::max()) return;  // nothing waits
    if (Clock::now() < state->waitingUntil) return setTimer(state, timer, state->waitingUntil);
    state->timedOut = true;
    error_code ignored;
    state->socket->cancel(ignored);
  });
}

}  // namespace netcheck::server
