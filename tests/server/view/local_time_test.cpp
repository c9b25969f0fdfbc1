/*
 * Checks LocalTime, which LocalTime::load builds from a zone name and which formats Unix seconds
 * in that zone, together with the LocalDate helpers. The zone helper turns a load error into a
 * test failure before unwrapping the variant. The cases cover fixed offsets, summer time on and
 * off, a midnight that was skipped, names that must be refused, and date parsing and arithmetic.
 */
#include "view/local_time.h"

#include <gtest/gtest.h>

namespace netcheck::testing {
namespace {

using server::LocalDate;
using server::LocalTime;

// load returns either a LocalTime or an error string. ADD_FAILURE records the error without
// stopping, and std::get on the wrong alternative then throws bad_variant_access, which ends that
// test.
LocalTime zone(const char* name) {
  auto loaded = LocalTime::load(name);
  if (auto* why = std::get_if<std::string>(&loaded)) ADD_FAILURE() << *why;
  return std::move(std::get<LocalTime>(loaded));
}

struct FormatCase {
  const char* zone;
  std::int64_t unixSeconds;
  const char* seconds;
};

class LocalTimeFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LocalTimeFormatTest, LocalTimeWithItsOffset) {
  LocalTime local = zone(GetParam().zone);
  EXPECT_EQ(local.seconds(GetParam().unixSeconds), GetParam().seconds);
}

// One instant, 1797485581, appears in three zones: 13:33:01 at +08:00, 11:03:01 at +05:30 and
// 05:33:01 at +00:00, all 2.5 or 8 hours apart as their offsets say. Unix 0 in Shanghai is 08:00
// on the first day.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalTimeFormatTest,
    ::testing::Values(FormatCase{"Asia/Shanghai", 1797485581, "2026-12-17 13:33:01 +08:00"},
                      FormatCase{"Asia/Shanghai", 1797436799, "2026-12-16 23:59:59 +08:00"},
                      FormatCase{"Asia/Shanghai", 1797436800, "2026-12-17 00:00:00 +08:00"},
                      // summer time on and off, read from the zone's rules
                      FormatCase{"America/New_York", 1782907200, "2026-07-01 08:00:00 -04:00"},
                      FormatCase{"America/New_York", 1768478400, "2026-01-15 07:00:00 -05:00"},
                      // far past the zone file's last transition: its rule string
                      FormatCase{"America/New_York", 4102488000, "2100-01-01 07:00:00 -05:00"},
                      FormatCase{"Asia/Kolkata", 1797485581, "2026-12-17 11:03:01 +05:30"},
                      FormatCase{"UTC", 1797485581, "2026-12-17 05:33:01 +00:00"},
                      FormatCase{"Asia/Shanghai", 0, "1970-01-01 08:00:00 +08:00"}));

TEST(LocalTimeTest, MinutesDatesAndDayStarts) {
  LocalTime shanghai = zone("Asia/Shanghai");
  EXPECT_EQ(shanghai.name(), "Asia/Shanghai");
  EXPECT_EQ(shanghai.minutes(1797485581), "2026-12-17 13:33 +08:00");
  EXPECT_EQ(shanghai.date(1797436799), (LocalDate{2026, 12, 16}));
  EXPECT_EQ(shanghai.date(1797436800), (LocalDate{2026, 12, 17}));
  // startOf inverts date at local midnight: 1797436800 is the first second that date maps to
  // 2026-12-17.
  EXPECT_EQ(shanghai.startOf({2026, 12, 17}), 1797436800);
  // Midnight that summer time skipped: the day starts at 01:00 local.
  LocalTime saoPaulo = zone("America/Sao_Paulo");
  // 00:00 that day never existed locally, so the first second of the day is 01:00 at -02:00, as
  // the seconds check below confirms.
  EXPECT_EQ(saoPaulo.startOf({2018, 11, 4}), 1541300400);
  EXPECT_EQ(saoPaulo.seconds(1541300400), "2018-11-04 01:00:00 -02:00");
}

TEST(LocalTimeTest, RefusesNamesThatAreNoZone) {
  // File paths, relative paths, a name with a trailing space and a bare abbreviation must all be
  // refused, not only unknown names.
  for (const char* name : {"Asia/Nowhere", "", "/etc/passwd", "../../etc/passwd",
                           "Asia/Shanghai ", "CST"}) {
    auto loaded = LocalTime::load(name);
    EXPECT_TRUE(std::holds_alternative<std::string>(loaded)) << name;
  }
  // The exact message is checked, hint about tzdata included.
  EXPECT_EQ(std::get<std::string>(LocalTime::load("Asia/Nowhere")),
            "unknown time zone Asia/Nowhere (not in the system's zoneinfo; is tzdata installed?)");
}

TEST(LocalDateTest, ParsesRealDatesOnly) {
  EXPECT_EQ(server::parseLocalDate("2026-12-17"), (LocalDate{2026, 12, 17}));
  EXPECT_EQ(server::parseLocalDate("2028-02-29"), (LocalDate{2028, 2, 29}));
  // 2026-02-29 fails because 2026 is not a leap year while 2028 is. Also refused: one-digit
  // months, two-digit years, other separators, trailing text, full-width digits, dates before 1970
  // and empty text.
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-00-10", "2026-12-32", "2026-1-01",
                          "26-12-17", "2026/12/17", "2026-12-17T", "１０２６-12-17", "1969-12-31",
                          ""}) {
    EXPECT_FALSE(server::parseLocalDate(bad).has_value()) << bad;
  }
  // December has 31 days, so Dec 1 to Jan 1 is 31. Going back 90 days from Dec 17: 17 days reach
  // Nov 30, 30 more Oct 31, 31 more Sep 30, and 12 more Sep 18.
  EXPECT_EQ(server::daysBetween({2026, 12, 1}, {2027, 1, 1}), 31);
  EXPECT_EQ(server::addDays({2026, 12, 17}, -90), (LocalDate{2026, 9, 18}));
  // Month and day are zero-padded to two digits.
  EXPECT_EQ(server::dateText({2026, 9, 8}), "2026-09-08");
}

}  // namespace
}  // namespace netcheck::testing
