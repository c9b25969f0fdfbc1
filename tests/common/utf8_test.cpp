/*
 * Tests the UTF-8 helpers: utf8SequenceLength gives the byte length of one well-formed sequence at
 * a position, or 0, isValidUTF8 judges a whole string, and appendUTF8 encodes a code point. The
 * parameterized table feeds named byte strings whose first sequence is either well-formed or
 * rejected for a stated reason, and the fixed tests cover positions inside and past the text. The
 * encoder is checked against the decoder, so both must agree on each form's bounds.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace netcheck {
namespace {

// Each text holds at most one sequence, so a text is valid exactly when that sequence's length
// equals the text's size.
struct SequenceCase {
  const char* name;
  std::string text;
  std::size_t length;  // of the sequence at the start; 0: none
  friend void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }
};

class UTF8SequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(UTF8SequenceTest, LengthAtTheStart) {
  const SequenceCase& c = GetParam();
  EXPECT_EQ(utf8SequenceLength(c.text, 0), c.length);
  // For "CutShort" the length is 0 while the size is 2, so the string must also be invalid as a
  // whole.
  EXPECT_EQ(isValidUTF8(c.text), c.length == c.text.size());
}

// The row's name becomes the test's suffix, so names must stay unique and be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Sequences, UTF8SequenceTest,
                         testing::Values(SequenceCase{"ASCII", "a", 1},
                                         SequenceCase{"TwoBytes", "\xC2\xA0", 2},
                                         SequenceCase{"ThreeBytes", "\xE4\xB8\xAD", 3},
                                         SequenceCase{"FourBytes", "\xF0\x9F\x98\x80", 4},
                                         SequenceCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", 4},
                                         SequenceCase{"OverlongTwoBytes", "\xC0\xAF", 0},
                                         SequenceCase{"OverlongThreeBytes", "\xE0\x80\xAF", 0},
                                         SequenceCase{"OverlongFourBytes", "\xF0\x80\x80\xAF", 0},
                                         SequenceCase{"Surrogate", "\xED\xA0\x80", 0},
                                         SequenceCase{"AboveU10FFFF", "\xF4\x90\x80\x80", 0},
                                         SequenceCase{"LoneContinuation", "\x80", 0},
                                         SequenceCase{"CutShort", "\xE4\xB8", 0},
                                         SequenceCase{"NotALead", "\xFF", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Position 2 of "ab" equals its size and yields 0 rather than reading past the end; position 1
// shows the length is counted from the given offset.
TEST(UTF8SequenceTest, PositionPastTheEndHasNoSequence) {
  EXPECT_EQ(utf8SequenceLength("ab", 2), 0u);
  EXPECT_EQ(utf8SequenceLength("a\xE4\xB8\xAD", 1), 3u);
}

// Each form's first and last code point comes out as the sequence it is.
TEST(AppendUTF8Test, WritesEachFormAtItsBounds) {
  // The first and last code point of each encoded length, so an off-by-one at any boundary changes
  // the byte count.
  const std::pair<std::uint32_t, std::string> cases[] = {{0x00, std::string(1, '\0')},
                                                         {0x7F, "\x7F"},
                                                         {0x80, "\xC2\x80"},
                                                         {0x7FF, "\xDF\xBF"},
                                                         {0x800, "\xE0\xA0\x80"},
                                                         {0xFFFD, "\xEF\xBF\xBD"},
                                                         {0x10000, "\xF0\x90\x80\x80"},
                                                         {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [codePoint, expected] : cases) {
    // The leading "x" shows appendUTF8 adds to the string instead of replacing it, and offset 1
    // then measures only the appended bytes.
    std::string out = "x";
    appendUTF8(out, codePoint);
    EXPECT_EQ(out, "x" + expected) << std::hex << codePoint;
    EXPECT_EQ(utf8SequenceLength(out, 1), expected.size()) << std::hex << codePoint;
  }
}

}  // namespace
}  // namespace netcheck
