/*
 * Table tests for decodePublicIP, which turns a reply body into the top-level "ip" member's text.
 * It gives "" when that member is absent or null or the body is the top-level null, and nullopt
 * when the body is not valid JSON or the member has another type. The cases establish these rules:
 * keys match "ip" ignoring ASCII case, and a later match replaces an earlier one. Only the first
 * JSON value is read, and whatever follows it is ignored. Nested "ip" members do not count, and
 * other members are checked for syntax but not decoded. Invalid UTF-8 and lone surrogates inside
 * the ip text become U+FFFD, and a separate test covers very deep nesting in another member.
 */
#include "reportclient/public_ip_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace netcheck {
namespace {

// expected holds nullopt for a failed decode and "" for a successful decode that found no address;
// the two must stay distinct.
struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<std::string> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodePublicIPTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePublicIPTest, GivesTheIPMemberOrFails) {
  // Comparing the optionals tells nullopt apart from "", so a case expecting an empty success
  // fails if the decoder reports failure, and the reverse.
  EXPECT_EQ(decodePublicIP(GetParam().body), GetParam().expected);
}

// A named constant keeps the failing rows visibly different from rows that expect "".
const std::optional<std::string> kFails = std::nullopt;

// Worked examples: {"IP":"first","ip":"second"} yields "second" because the later match wins
// whatever its case. A later null leaves an earlier string in place ("NullAfterStringLeavesIt"),
// but a later number fails the whole decode ("LaterNumberFails"). A cut two-byte sequence in the
// ip text yields two replacement characters. Escapes are decoded in keys as well as values, so an
// escaped key still matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodePublicIPTest,
    testing::Values(
        DecodeCase{"OnlyMember", R"({"ip":"203.0.113.9"})", "203.0.113.9"},
        DecodeCase{"OtherMembersIgnored", R"({"a":1,"ip":"203.0.113.9","b":[true,null]})",
                   "203.0.113.9"},
        DecodeCase{"LeadingWhiteSpace", " \t\r\n{\"ip\":\"1.2.3.4\"}", "1.2.3.4"},
        DecodeCase{"TrailingGarbageIgnored", R"({"ip":"1.2.3.4"} <html>)", "1.2.3.4"},
        DecodeCase{"SecondValueIgnored", R"({"ip":"a"}{"ip":"b"})", "a"},
        DecodeCase{"EmptyObject", "{}", ""},
        DecodeCase{"MissingMember", R"({"addr":"1.2.3.4"})", ""},
        DecodeCase{"NullMember", R"({"ip":null})", ""},
        DecodeCase{"NullAfterStringLeavesIt", R"({"ip":"a","IP":null})", "a"},
        DecodeCase{"TopLevelNull", "null", ""}, DecodeCase{"TopLevelNullWithSpace", "  null  ", ""},
        DecodeCase{"UpperCaseKey", R"({"IP":"198.51.100.7"})", "198.51.100.7"},
        DecodeCase{"MixedCaseKey", R"({"Ip":"198.51.100.7"})", "198.51.100.7"},
        DecodeCase{"OtherMixedCaseKey", R"({"iP":"198.51.100.7"})", "198.51.100.7"},
        DecodeCase{"LaterUpperWins", R"({"ip":"first","IP":"second"})", "second"},
        DecodeCase{"LaterExactWins", R"({"IP":"first","ip":"second"})", "second"},
        DecodeCase{"EscapedKey", R"({"\u0069p":"a"})", "a"},
        DecodeCase{"EscapedValue", R"({"ip":"\u0031.2\/3"})", "1.2/3"},
        DecodeCase{"TextUnchanged", R"({"ip":" not an address "})", " not an address "},
        DecodeCase{"EmptyText", R"({"ip":""})", ""},
        DecodeCase{"NestedIPIgnored", R"({"x":{"ip":"inner"}})", ""},
        DecodeCase{"NestedNonStringIgnored", R"({"x":{"ip":5},"y":[{"ip":[]}]})", ""},
        DecodeCase{"NestedThenTop", R"({"x":[{"ip":"inner"}],"ip":"top"})", "top"},
        DecodeCase{"SimilarKeysIgnored", R"({"ipx":"a","i":"b","_ip":"c"})", ""},
        DecodeCase{"DottedCapitalINotFolded", "{\"\xC4\xB0p\":\"a\"}", ""},
        DecodeCase{"DotlessINotFolded", "{\"\xC4\xB1p\":\"a\"}", ""},
        DecodeCase{"NumberMember", R"({"ip":203})", kFails},
        DecodeCase{"BooleanMember", R"({"ip":true})", kFails},
        DecodeCase{"ObjectMember", R"({"ip":{"v":"a"}})", kFails},
        DecodeCase{"ArrayMember", R"({"ip":["a"]})", kFails},
        DecodeCase{"LaterNumberFails", R"({"ip":"a","IP":1})", kFails},
        DecodeCase{"TopLevelString", R"("1.2.3.4")", kFails},
        DecodeCase{"TopLevelArray", R"([{"ip":"a"}])", kFails},
        DecodeCase{"TopLevelNumber", "42", kFails}, DecodeCase{"Empty", "", kFails},
        DecodeCase{"OnlyWhiteSpace", "  \n", kFails},
        DecodeCase{"CutShort", R"({"ip":"1.2.3.4")", kFails},
        DecodeCase{"CutInsideText", R"({"ip":"1.2.)", kFails},
        DecodeCase{"TrailingComma", R"({"ip":"a",})", kFails},
        DecodeCase{"NotJSON", "<html>busy</html>", kFails},
        DecodeCase{"ByteOrderMark", "\xEF\xBB\xBF{\"ip\":\"a\"}", kFails},
        // Only the "ip" text is decoded; other members are checked for syntax.
        DecodeCase{"HugeNumberElsewhere", R"({"n":1e400,"ip":"a","m":-0.5E-999})", "a"},
        DecodeCase{"LoneSurrogateElsewhere", R"({"x":"\ud800","ip":"a"})", "a"},
        DecodeCase{"InvalidUTF8Elsewhere", "{\"x\":\"\xFF\xC0\xAF\",\"ip\":\"a\"}", "a"},
        DecodeCase{"InvalidUTF8InNestedKey", "{\"x\":{\"\xFE\":[1e999]},\"ip\":\"a\"}", "a"},
        DecodeCase{"InvalidUTF8InText", "{\"ip\":\"a\xFF\"}", "a\uFFFD"},
        DecodeCase{"CutSequenceInText", "{\"ip\":\"\xE4\xB8\"}", "\uFFFD\uFFFD"},
        DecodeCase{"OverlongInText", "{\"ip\":\"\xC0\xAF\"}", "\uFFFD\uFFFD"},
        DecodeCase{"EncodedSurrogateInText", "{\"ip\":\"\xED\xA0\x80\"}", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"ValidUTF8InText", "{\"ip\":\"\xE4\xB8\xAD\"}", "\u4E2D"},
        DecodeCase{"LoneHighSurrogateInText", R"({"ip":"1\ud800.2"})", "1\uFFFD.2"},
        DecodeCase{"LoneLowSurrogateInText", R"({"ip":"\udc00"})", "\uFFFD"},
        DecodeCase{"HighBeforeOtherEscape", R"({"ip":"\ud800\u0041"})", "\uFFFDA"},
        DecodeCase{"SurrogatePairInText", R"({"ip":"\ud83d\ude00"})", "\U0001F600"},
        DecodeCase{"BadEscapeElsewhere", R"({"x":"\q","ip":"a"})", kFails},
        DecodeCase{"ShortEscapeElsewhere", R"({"x":"\u12","ip":"a"})", kFails},
        DecodeCase{"RawControlElsewhere", "{\"x\":\"a\nb\",\"ip\":\"a\"}", kFails},
        DecodeCase{"LeadingZeroElsewhere", R"({"n":01,"ip":"a"})", kFails},
        DecodeCase{"BareMinusElsewhere", R"({"n":-,"ip":"a"})", kFails},
        DecodeCase{"EmptyFractionElsewhere", R"({"n":1.,"ip":"a"})", kFails},
        DecodeCase{"EmptyExponentElsewhere", R"({"n":1e+,"ip":"a"})", kFails},
        DecodeCase{"MisspelledLiteralElsewhere", R"({"b":tru,"ip":"a"})", kFails},
        DecodeCase{"UnclosedArrayElsewhere", R"({"x":[1,2,"ip":"a"})", kFails},
        DecodeCase{"MismatchedCloseElsewhere", R"({"x":[1},"ip":"a"})", kFails}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// 10000 opening brackets and then 10000 closing ones sit in a member that is only syntax-checked.
// The decoder must get through them and still reach the ip member that follows.
TEST(DecodePublicIPDepthTest, DeepNestingInOtherMemberIsHandled) {
  std::string body =
      R"({"deep":)" + std::string(10000, '[') + std::string(10000, ']') + R"(,"ip":"9.9.9.9"})";
  EXPECT_EQ(decodePublicIP(body), "9.9.9.9");
}

}  // namespace
}  // namespace netcheck
