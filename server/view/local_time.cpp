/*
 * Wraps a cctz time zone in LocalTime and offers calendar helpers built on cctz civil days. load
 * checks the name's characters before asking cctz, then keeps the loaded zone in a heap-held Zone
 * declared only here, so no cctz type appears in the header. format, date and startOf all look up
 * through that zone. parseUtc, parseLocalDate, daysBetween, addDays and dateText work on plain
 * dates without a zone. parseUtc counts days from 1970-01-01 and adds the clock time.
 */
#include "view/local_time.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdio>

namespace netcheck::server {
namespace {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// This is whole seconds since the epoch as a system_clock time point, the type cctz's lookup
// takes.
Seconds instant(std::int64_t unixSeconds) { return Seconds(std::chrono::seconds(unixSeconds)); }

// Zone names as tzdata spells them: letters, digits and "/_+-", no "..",
// not absolute, so that an option never names some other file.
bool plausibleZoneName(const std::string& name) {
  // "a/../b" fails on "..", "/etc/x" fails on the leading slash, and "Etc/GMT+8" passes.
  if (name.empty() || name.size() > 64 || name.front() == '/') return false;
  if (name.find("..") != std::string::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

cctz::civil_day civilDay(const LocalDate& date) {
  return cctz::civil_day(date.year, date.month, date.day);
}

LocalDate localDate(const cctz::civil_day& day) {
  return {static_cast<int>(day.year()), day.month(), day.day()};
}

}  // namespace

struct LocalTime::Zone {
  cctz::time_zone zone;
};

LocalTime::LocalTime(std::string name, std::unique_ptr<Zone> zone)
    : name_(std::move(name)), zone_(std::move(zone)) {}
LocalTime::~LocalTime() = default;
LocalTime::LocalTime(LocalTime&&) noexcept = default;
LocalTime& LocalTime::operator=(LocalTime&&) noexcept = default;

std::variant<LocalTime, std::string> LocalTime::load(const std::string& name) {
  if (!plausibleZoneName(name)) return "not an IANA time zone name: " + name;
  auto zone = std::make_unique<Zone>();
  // cctz falls back to UTC when it cannot read the zone, and says so.
  if (!cctz::load_time_zone(name, &zone->zone)) {
    return "unknown time zone " + name + " (not in the system's zoneinfo; is tzdata installed?)";
  }
  return LocalTime(name, std::move(zone));
}

std::string LocalTime::format(std::int64_t unixSeconds, bool withSeconds) const {
  cctz::time_zone::absolute_lookup at = zone_->zone.lookup(instant(unixSeconds));
  // The offset is in seconds east of UTC. 19800 prints as "+05:30" and -18000 as "-05:00". Any
  // leftover seconds of an offset are dropped.
  int offset = at.offset;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // The year is printed with at least four digits, widened to long long for %lld.
  char text[64];
  if (withSeconds) {
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d %c%02d:%02d",
                  static_cast<long long>(at.cs.year()), at.cs.month(), at.cs.day(), at.cs.hour(),
                  at.cs.minute(), at.cs.second(), sign, offset / 3600, offset % 3600 / 60);
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d %c%02d:%02d",
                  static_cast<long long>(at.cs.year()), at.cs.month(), at.cs.day(), at.cs.hour(),
                  at.cs.minute(), sign, offset / 3600, offset % 3600 / 60);
  }
  return text;
}

std::string LocalTime::minutes(std::int64_t unixSeconds) const {
  return format(unixSeconds, false);
}

std::string LocalTime::seconds(std::int64_t unixSeconds) const {
  return format(unixSeconds, true);
}

LocalDate LocalTime::date(std::int64_t unixSeconds) const {
  cctz::time_zone::absolute_lookup at = zone_->zone.lookup(instant(unixSeconds));
  // Building a civil_day from the civil second drops the time of day.
  return localDate(cctz::civil_day(at.cs));
}

std::int64_t LocalTime::startOf(const LocalDate& date) const {
  cctz::time_zone::civil_lookup at = zone_->zone.lookup(cctz::civil_second(civilDay(date)));
  // In a gap `trans` is the first instant that exists; otherwise `pre` is
  // the (first) instant of midnight.
  Seconds start = at.kind == cctz::time_zone::civil_lookup::SKIPPED ? at.trans : at.pre;
  return start.time_since_epoch().count();
}

std::string zoneLabel(std::string_view name) {
  // Only Asia/Shanghai gets its own name. "UTC" gives "UTC 本地时间".
  if (name == "Asia/Shanghai") return "北京时间";
  return std::string(name) + " 本地时间";
}

std::optional<std::int64_t> parseUtc(std::string_view text) {
  // The form is fixed: 'T' at 10, 'Z' at 19, digit pairs at 11, 14 and 17, and ':' at 13 and 16.
  // No fraction or numeric offset is accepted.
  if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z') return std::nullopt;
  auto date = parseLocalDate(text.substr(0, 10));
  if (!date) return std::nullopt;
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    char high = text[11 + i * 3];
    char low = text[12 + i * 3];
    if (high < '0' || high > '9' || low < '0' || low > '9') return std::nullopt;
    // Only the separators after hours and minutes are checked here. The one after the seconds is
    // the 'Z' checked above.
    if (i < 2 && text[13 + i * 3] != ':') return std::nullopt;
    parts[i] = (high - '0') * 10 + (low - '0');
  }
  // A seconds value of 60 is let through and simply added. "1970-01-01T23:59:60Z" gives 86400, the
  // same as the next midnight.
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 60) return std::nullopt;
  // parseLocalDate refuses years before 1970, so the result is never negative.
  return daysBetween({1970, 1, 1}, *date) * 86400 + parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::optional<LocalDate> parseLocalDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t length) {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      // A non-digit gives -1, which fails each range check below: year under 1970, month or day
      // under 1.
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  int year = number(0, 4);
  int month = number(5, 2);
  int day = number(8, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  cctz::civil_day civil(year, month, day);
  // cctz normalises 02-30 to 03-02; a real date comes back unchanged.
  if (civil.month() != month || civil.day() != day) return std::nullopt;
  return LocalDate{year, month, day};
}

std::int64_t daysBetween(const LocalDate& a, const LocalDate& b) {
  // The difference of two civil_day values is a count of days.
  return civilDay(b) - civilDay(a);
}

LocalDate addDays(const LocalDate& date, std::int64_t days) {
  // cctz carries over months and years. 2024-02-28 plus 2 days is 2024-03-01.
  return localDate(civilDay(date) + days);
}

std::string dateText(const LocalDate& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

}  // namespace netcheck::server
