#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace netcheck::server {

inline constexpr std::string_view kDefaultTimeZone = "Asia/Shanghai";

// A local calendar date.
struct LocalDate {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// Times as the operators read them: an IANA time zone read from the
// system's zoneinfo (tzdata), its rules for every year, summer time included.
class LocalTime {
 public:
  // Loads the zone `name` ("Asia/Shanghai", "UTC"); on failure returns one
  // line saying why.
  static std::variant<LocalTime, std::string> load(const std::string& name);
  ~LocalTime();
  LocalTime(LocalTime&&) noexcept;
  LocalTime& operator=(LocalTime&&) noexcept;

  const std::string& name() const { return name_; }
  // "2026-12-17 13:33 +08:00"
  std::string minutes(std::int64_t unixSeconds) const;
  // "2026-12-17 13:33:01 +08:00"
  std::string seconds(std::int64_t unixSeconds) const;
  // The local date of an instant.
  LocalDate date(std::int64_t unixSeconds) const;
  // The first instant of a local date (the first existing one when the day
  // starts inside a summer-time gap).
  std::int64_t startOf(const LocalDate& date) const;

 private:
  struct Zone;
  LocalTime(std::string name, std::unique_ptr<Zone> zone);
  std::string format(std::int64_t unixSeconds, bool withSeconds) const;

  std::string name_;
  std::unique_ptr<Zone> zone_;
};

// How the pages and the messages name a zone's times: "北京时间" for
// Asia/Shanghai, else "NAME 本地时间".
std::string zoneLabel(std::string_view name);

// The instant of "2026-12-16T21:33:01Z" (the store's RFC 3339 UTC form).
std::optional<std::int64_t> parseUtc(std::string_view text);

// "YYYY-MM-DD" as a real calendar date; nullopt otherwise.
std::optional<LocalDate> parseLocalDate(std::string_view text);

// Days from `a` to `b` (negative when `b` is earlier).
std::int64_t daysBetween(const LocalDate& a, const LocalDate& b);
// The date `days` after `date`.
LocalDate addDays(const LocalDate& date, std::int64_t days);
// "2026-12-17".
std::string dateText(const LocalDate& date);

}  // namespace netcheck::server
