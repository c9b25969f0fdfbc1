#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace netcheck::server {
namespace {

// How long the writer collects lines before writing them, while busy; the
// buffer filling to a quarter writes at once.
constexpr std::chrono::milliseconds kCollectTime(5);

}  // namespace

Logger::Logger(int fd, std::size_t bufferBytes) : fd_(fd), bufferBytes_(bufferBytes) {
  pending_.reserve(bufferBytes_);
  thread_ = std::thread([this] { run(); });
}

Logger::~Logger() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Logger::submit(std::string_view line) {
  if (line.size() > kMaxLogLine - 1) line = line.substr(0, kMaxLogLine - 1);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() + line.size() + 1 > bufferBytes_) {
      ++dropped_;
      return;
    }
    std::size_t before = pending_.size();
    pending_ += line;
    pending_ += '\n';
    ++submitted_;
    // The writer is woken only from its long sleep, or when a quarter of
    // the buffer waits; otherwise it comes back by itself shortly.
    wake = (asleep_ && before == 0) ||
           (before < bufferBytes_ / 4 && pending_.size() >= bufferBytes_ / 4);
  }
  if (wake) wake_.notify_one();
}

bool Logger::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::uint64_t target = submitted_;
  if (done_ < target) {
    flushWanted_ = std::max(flushWanted_, target);
    wake_.notify_one();
  }
  return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

std::uint64_t Logger::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void Logger::run() {
  std::string writing;
  writing.reserve(bufferBytes_);
  std::uint64_t droppedSaid = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pending_.empty() && !stopping_) {
      asleep_ = true;
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      asleep_ = false;
    }
    if (pending_.empty() && stopping_) return;
    // More lines are likely to follow the first: collect them for a moment.
    wake_.wait_for(lock, kCollectTime, [&] {
      return stopping_ || flushWanted_ > done_ || pending_.size() >= bufferBytes_ / 4;
    });
    writing.swap(pending_);
    std::uint64_t lines = submitted_;
    std::uint64_t dropped = dropped_;
    lock.unlock();
    // Said after the lines that were queued, so the count comes in order.
    if (dropped > droppedSaid) {
      writing += eventLogLine("log_lines_dropped",
                              {{"count", std::to_string(dropped - droppedSaid)},
                               {"total", std::to_string(dropped)}});
      writing += '\n';
      droppedSaid = dropped;
    }
    writeAll(writing);
    writing.clear();
    lock.lock();
    done_ = lines;
    written_.notify_all();
  }
}

// Whole lines, the rest after a short write; a failed write loses the batch
// rather than stopping the service.
void Logger::writeAll(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

Logger& processLogger() {
  constexpr std::size_t kBufferBytes = 1 << 20;
  static Logger* logger = new Logger(STDERR_FILENO, kBufferBytes);
  return *logger;
}

void logLine(std::string_view line) { processLogger().submit(line); }

void logEvent(std::string_view event, const LogFields& fields) {
  processLogger().submit(eventLogLine(event, fields));
}

void flushLog() { processLogger().flush(std::chrono::seconds(5)); }

}  // namespace netcheck::server
