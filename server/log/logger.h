#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/log_line.h"

namespace netcheck::server {

// Writes log lines to a descriptor from a thread of its own. Callers only
// copy a line into a buffer of fixed size, under a lock held for that copy
// alone; when the buffer is full the line is dropped and counted, and a
// later "log_lines_dropped" event says how many. The writer thread writes
// whole lines only, so lines never interleave. While lines keep coming the
// writer collects them for a few milliseconds per write, so that a busy
// server neither wakes it nor enters the kernel for every line.
class Logger {
 public:
  Logger(int fd, std::size_t bufferBytes);
  // Writes what is queued, then stops the thread.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Queues `line` and a line feed; a line longer than kMaxLogLine - 1 is cut.
  void submit(std::string_view line);
  // Waits until every line submitted before the call is written, or `limit`.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped so far because the buffer was full.
  std::uint64_t dropped() const;

 private:
  void run();
  void writeAll(const std::string& text);

  const int fd_;
  const std::size_t bufferBytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::string pending_;
  std::uint64_t submitted_ = 0;  // lines queued, ever
  std::uint64_t done_ = 0;       // lines written (or lost to a failed write), ever
  std::uint64_t dropped_ = 0;
  std::uint64_t flushWanted_ = 0;  // a flush waits for lines up to this count
  bool stopping_ = false;
  bool asleep_ = false;  // the writer waits for a line with no time limit
  std::thread thread_;
};

// The process's logger on standard error, with a buffer of 1 MiB; started
// on first use and never destroyed, so that any thread may log until exit.
Logger& processLogger();

// Hands a formatted line to the process's logger.
void logLine(std::string_view line);
// Logs {"time":...,"event":EVENT,FIELD:VALUE...} through the process's logger.
void logEvent(std::string_view event, const LogFields& fields = {});
// Waits (a few seconds at most) until what was logged so far is written.
void flushLog();

}  // namespace netcheck::server
