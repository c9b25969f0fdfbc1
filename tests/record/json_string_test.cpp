/*
 * Checks appendJSONString, which appends a quoted JSON string, and toJSON, which writes a
 * ClientData as one compact object. Each escape case is also parsed back with nlohmann::json, so
 * the output must be valid JSON as well as match the exact bytes.
 */
#include "common/record/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/record/client_data.h"

namespace netcheck {
namespace {

struct EscapeCase {
  std::string input;
  std::string json;     // the encoded string, quotes included
  std::string decoded;  // what a JSON decoder gives back
  friend void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.input);
  }
};

class JSONStringTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(JSONStringTest, EncodesExactlyAndDecodesBack) {
  const EscapeCase& c = GetParam();
  std::string out;
  appendJSONString(out, c.input);
  EXPECT_EQ(out, c.json);
  // Decoding proves that the escapes are valid JSON, and shows what a reader receives after
  // invalid bytes are replaced.
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.decoded);
}

// The UTF-8 encoding of U+FFFD, the value a replacement decodes to.
const std::string kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONStringTest,
    testing::Values(
        EscapeCase{"", R"("")", ""},
        EscapeCase{"plain / text", R"("plain / text")", "plain / text"},
        EscapeCase{"\"\\", R"("\"\\")", "\"\\"},
        EscapeCase{"\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        EscapeCase{std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")",
                   std::string("\0\x01\x1f\x0b", 4)},
        EscapeCase{"<a>&", R"("\u003ca\u003e\u0026")", "<a>&"},
        EscapeCase{"\x7f", "\"\x7f\"", "\x7f"},
        EscapeCase{"\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\"", "\xC2\x80\xC2\x9F"},
        EscapeCase{"清华 大学", "\"清华 大学\"", "清华 大学"},
        EscapeCase{"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", "\xE2\x80\xA8\xE2\x80\xA9"},
        EscapeCase{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
        EscapeCase{"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
        EscapeCase{kFFFD, "\"" + kFFFD + "\"", kFFFD},               // a real U+FFFD stays as bytes
        EscapeCase{"a\x80z", R"("a\ufffdz")", "a" + kFFFD + "z"},    // stray continuation
        EscapeCase{"\xE6\xB8", R"("\ufffd\ufffd")", kFFFD + kFFFD},  // truncated
        EscapeCase{"\xE6\xB8x", R"("\ufffd\ufffdx")", kFFFD + kFFFD + "x"},
        EscapeCase{"\xC0\xAF", R"("\ufffd\ufffd")", kFFFD + kFFFD},  // overlong "/"
        EscapeCase{"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")", kFFFD + kFFFD + kFFFD},
        EscapeCase{"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")",
                   kFFFD + kFFFD + kFFFD + kFFFD},
        EscapeCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", kFFFD + kFFFD + kFFFD},  // U+D800
        EscapeCase{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
                   kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
        EscapeCase{"\xC1\xF5\xFF", R"("\ufffd\ufffd\ufffd")", kFFFD + kFFFD + kFFFD},
        EscapeCase{"\xED\x9F\xBF", "\"\xED\x9F\xBF\"", "\xED\x9F\xBF"}));  // U+D7FF is fine

TEST(ClientDataJSONTest, WritesAllEightKeysInOrderCompactly) {
  ClientData data;
  data.School = "未知学校";
  EXPECT_EQ(toJSON(data),
            "{\"school\":\"未知学校\",\"local_ip\":\"\",\"public_ip\":\"\","
            "\"configured_dns\":\"\",\"interfaces_info\":\"\",\"routes\":\"\","
            "\"outbound_if\":\"\",\"c4_result\":\"\"}");
}

TEST(ClientDataJSONTest, CarriesEveryFieldAsOneString) {
  // School ends in a byte that is not valid UTF-8.
  ClientData data{"清华\xFF",
                  "198.51.100.5",
                  "203.0.113.9",
                  "198.51.100.53, 2001:db8::53",
                  "en0|198.51.100.5|198.51.100.53",
                  "Kernel IP routing table\nDest\n",
                  "en0 (198.51.100.5)",
                  "112.0.0.139 (移动)"};
  std::string json = toJSON(data);
  // The table's line feeds are escaped inside a single string value.
  EXPECT_NE(json.find(R"("routes":"Kernel IP routing table\nDest\n")"), std::string::npos);
  // ordered_json keeps the keys in the order they appear in the text, so the order the writer used
  // can be checked.
  auto decoded = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto& [key, value] : decoded.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"school", "local_ip", "public_ip", "configured_dns",
                                      "interfaces_info", "routes", "outbound_if", "c4_result"}));
  // The invalid byte comes back as U+FFFD, while the valid Chinese text is unchanged.
  EXPECT_EQ(decoded["school"], "清华\xEF\xBF\xBD");
  EXPECT_EQ(decoded["c4_result"], data.C4Result);
  EXPECT_EQ(decoded["outbound_if"], data.OutboundIF);
}

}  // namespace
}  // namespace netcheck
