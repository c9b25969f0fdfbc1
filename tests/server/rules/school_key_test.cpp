#include "rules/school_key.h"

#include <gtest/gtest.h>

#include <string>

namespace netcheck::testing {
namespace {

struct KeyCase {
  std::string name;
  std::string key;
  friend void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.name);
  }
};

class SchoolKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SchoolKeyTest, NormalizesThenTrims) {
  EXPECT_EQ(server::schoolKey(GetParam().name), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchoolKeyTest,
    ::testing::Values(
        KeyCase{"第一中学", "第一中学"}, KeyCase{"", ""}, KeyCase{" \t ", ""},
        KeyCase{"  第一中学\n", "第一中学"},
        KeyCase{"\xE3\x80\x80第一中学\xE3\x80\x80", "第一中学"},  // ideographic spaces
        KeyCase{"ＸＹＺ大学（南校区）", "XYZ大学(南校区)"},       // full-width forms
        KeyCase{"第\xE2\x91\xA0小学", "第1小学"},                 // circled digit one
        KeyCase{"Cafe\xCC\x81", "Caf\xC3\xA9"},                   // composed
        KeyCase{"\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAC"},      // half-width kana + voicing
        KeyCase{"第一\xE3\x80\x80中学", "第一 中学"},       // inner space kept, as NFKC writes it
        KeyCase{"\xC2\xA0x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // NBSP trimmed, zero width space kept
        KeyCase{"\xFF bad ", "\xFF bad"}));                 // not UTF-8: left as it is

}  // namespace
}  // namespace netcheck::testing
