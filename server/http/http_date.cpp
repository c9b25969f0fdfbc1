/*
 * Formats a time as the fixed-width GMT date that replies carry, using English day and month
 * names. It also caches the current date for each thread, so a thread formats at most once per
 * clock second.
 */
#include "http/http_date.h"

#include <cstdio>
#include <ctime>

namespace netcheck::server {

std::string httpDate(std::chrono::system_clock::time_point time) {
  // Named here rather than by strftime, whose names follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // gmtime_r writes to the caller's own struct, which matters because currentHttpDate runs on
  // several threads at once.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string_view currentHttpDate() {
  // Both variables are thread_local, so no lock is needed. The returned view points into this
  // thread's string, which is rewritten once the second changes.
  thread_local std::time_t madeFor = -1;
  thread_local std::string date;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != madeFor) {
    date = httpDate(now);
    madeFor = second;
  }
  return date;
}

}  // namespace netcheck::server
