// Whole decimal numbers read from options and query strings.
#include <gtest/gtest.h>

#include <climits>

#include "util/whole_number.h"

namespace netcheck::server {
namespace {

// Each case gives the text, an inclusive min and max, and the expected value, with nullopt meaning
// refused.
TEST(WholeNumberTest, TakesOnlyAWholeDecimalInRange) {
  struct Case {
    const char* text;
    long long min, max;
    std::optional<long long> expected;
  };
  // Leading zeros are accepted ("007" is 7), but a plus sign, spaces, a fraction or hex are not,
  // and one past LLONG_MAX is refused rather than wrapped.
  const Case cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"11", 0, 10, std::nullopt},
      {"-1", -5, 5, -1},
      {"-1", 0, 5, std::nullopt},
      {"", 0, 5, std::nullopt},
      {"+1", 0, 5, std::nullopt},
      {" 1", 0, 5, std::nullopt},
      {"1 ", 0, 5, std::nullopt},
      {"1.0", 0, 5, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"007", 0, 10, 7},
      {"9223372036854775807", 1, LLONG_MAX, LLONG_MAX},
      {"9223372036854775808", 1, LLONG_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is quoted in the failure message so empty and space-padded inputs stay visible.
    EXPECT_EQ(parseNumber(c.text, c.min, c.max), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace netcheck::server
