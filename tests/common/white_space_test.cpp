#include "common/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace netcheck {
namespace {

struct TrimCase {
  std::string input;
  std::string trimmed;
  friend void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.input);
  }
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesExactlyUnicodeWhiteSpace) {
  EXPECT_EQ(trimWhiteSpace(GetParam().input), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    testing::Values(TrimCase{"", ""}, TrimCase{"  \t\n", ""}, TrimCase{"abc", "abc"},
                    TrimCase{"  清华大学\xE3\x80\x80", "清华大学"},  // ideographic space
                    TrimCase{"\v\f\r a b \n", "a b"}, TrimCase{"x\xC2\x85", "x"},
                    TrimCase{"\xC2\xA0x", "x"},                  // NEL, NBSP
                    TrimCase{"\xE1\x9A\x80x\xE2\x80\x8A", "x"},  // U+1680, U+200A
                    TrimCase{"x\xE2\x80\xA8", "x"},
                    TrimCase{"x\xE2\x80\xA9", "x"},              // U+2028, U+2029
                    TrimCase{"\xE2\x80\xAFx\xE2\x81\x9F", "x"},  // U+202F, U+205F
                    TrimCase{"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // U+200B stays
                    TrimCase{"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // U+FEFF stays
                    TrimCase{"x\x1c", "x\x1c"},                  // not White_Space
                    TrimCase{" \xFF x ", "\xFF x"},              // invalid byte stops
                    TrimCase{" \x85 ", "\x85"},           // a lone continuation byte is not NEL
                    TrimCase{"a\xE2\x80 ", "a\xE2\x80"},  // truncated sequence stops
                    TrimCase{"\xE2\x80\xE3\x80\x80", "\xE2\x80"},  // a whole U+3000 after junk goes
                    TrimCase{std::string("\0x\0", 3), std::string("\0x\0", 3)}));

}  // namespace
}  // namespace netcheck
