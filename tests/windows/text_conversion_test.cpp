// Runs on Windows (under Wine here): the code page tables are the system's.
#include "windows/text_conversion.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "inventory/routes.h"

namespace netcheck {
namespace {

// The same bytes go to utf8FromCodePage and to routeListingText, so each case fixes both the plain
// conversion and the route listing's fallback.
struct CodePageCase {
  const char* name;
  unsigned codePage;
  std::string bytes;
  std::optional<std::string> utf8;  // nullopt: not text of that code page
  // Failure messages print only the case name, not the raw bytes.
  friend void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.name; }
};

class CodePageTest : public testing::TestWithParam<CodePageCase> {};

TEST_P(CodePageTest, ConvertsToUTF8OrRefuses) {
  const CodePageCase& c = GetParam();
  EXPECT_EQ(utf8FromCodePage(c.bytes, c.codePage), c.utf8);
  // The route listing: the text, or the one failure text when it does not read.
  EXPECT_EQ(routeListingText(c.bytes, c.codePage), c.utf8.value_or("无法获取路由表"));
}

// Each case's name becomes its test name, so names must be unique identifiers. The cases show that
// a cut-off lead byte is refused rather than dropped, and that a NUL inside the bytes passes
// through because the sizes are explicit.
INSTANTIATE_TEST_SUITE_P(
    RouteListings, CodePageTest,
    testing::Values(
        CodePageCase{"GbkHeadings", 936,
                     "\xbd\xd3\xbf\xda\xc1\xd0\xb1\xed\r\n\xbb\xee\xb6\xaf\xc2\xb7\xd3\xc9:\r\n",
                     "接口列表\r\n活动路由:\r\n"},
        CodePageCase{"AsciiUnchanged", 936,
                     "0.0.0.0          0.0.0.0      198.51.100.1    198.51.100.5     25\r\n",
                     "0.0.0.0          0.0.0.0      198.51.100.1    198.51.100.5     25\r\n"},
        CodePageCase{"Empty", 936, "", ""},
        CodePageCase{"GbkLeadByteCutOff", 936, "\xbb\xee\xb6", std::nullopt},
        CodePageCase{"GbkUndefinedByte", 936, "route \xff", std::nullopt},
        CodePageCase{"EnglishOemPage", 437, "caf\x82", "café"},
        CodePageCase{"NulKept", 936, std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike CodePageCase, the expected result is never absent: utf8FromInputBytes always gives back
// some string.
struct InputCase {
  const char* name;
  std::string bytes;
  std::string utf8;
  friend void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
};

class InputBytesTest : public testing::TestWithParam<InputCase> {};

// Input that reads as UTF-8 is kept. Otherwise it is read as page 936. If neither works, the bytes
// come back unchanged.
TEST_P(InputBytesTest, ReadsUTF8ElseTheFallbackPage) {
  EXPECT_EQ(utf8FromInputBytes(GetParam().bytes, 936), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    RedirectedInput, InputBytesTest,
    testing::Values(InputCase{"Utf8Kept", "北京一中\r\n", "北京一中\r\n"},
                    InputCase{"GbkRead", "\xb1\xb1\xbe\xa9\xd2\xbb\xd6\xd0\r\n", "北京一中\r\n"},
                    InputCase{"AsciiKept", "No. 1 School\n", "No. 1 School\n"},
                    InputCase{"NeitherKeptAsBytes", "\xff\xfe", "\xff\xfe"}),
    [](const auto& info) { return std::string(info.param.name); });

// A surrogate pair becomes one four-byte UTF-8 sequence, and empty input gives an empty string
// rather than nullopt.
TEST(WideTextTest, RoundTripsAndRefusesLoneSurrogates) {
  EXPECT_EQ(wideFromUTF8("以太网 2"), L"\u4ee5\u592a\u7f51 2");
  EXPECT_EQ(utf8FromWide(L"\u4ee5\u592a\u7f51 2"), "以太网 2");
  EXPECT_EQ(utf8FromWide(L"\U0001F600"), "\xf0\x9f\x98\x80");
  // The string is concatenated because in L"a\xd800b" the b would be read as a further hex digit
  // of the escape.
  EXPECT_EQ(utf8FromWide(std::wstring(L"a\xd800") + L"b"), std::nullopt);
  EXPECT_EQ(utf8FromWide(L""), "");
}

}  // namespace
}  // namespace netcheck
