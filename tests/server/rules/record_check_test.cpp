/*
 * Checks checkRecord, which turns an upload body into either a ClientData with eight string
 * members or a RecordRefusal whose message names the first problem found. Most bodies are made by
 * editing the string that toJSON(sampleRecord()) produces, so the helpers depend on that text: one
 * object ending in "}", with each member's value a plain quoted string. The tests cover strict
 * JSON grammar and UTF-8 anywhere in the body, escape decoding, the checks on the eight members,
 * trimming of the school name, nesting a million levels deep, and bytes that need attention at
 * every offset of an eight-byte word.
 */
#include "rules/record_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace netcheck::testing {
namespace {

using server::checkRecord;
using server::RecordRefusal;

// Every member is non-empty so that withoutMember and replacing can find each one, and the school
// name is non-ASCII so that UTF-8 is carried through.
ClientData sampleRecord() {
  ClientData r;
  r.School = "第一中学";
  r.LocalIP = "192.168.1.5";
  r.PublicIP = "203.0.113.7";
  r.ConfiguredDNS = "192.168.1.1";
  r.InterfacesInfo = "en0: 192.168.1.5\nlo0: 127.0.0.1";
  r.Routes = "default via 192.168.1.1 dev en0";
  r.OutboundIF = "en0 (192.168.1.5)";
  r.C4Result = "218.0.0.189 (电信)";
  return r;
}

// The sample record's JSON with `extra` spliced in before the closing brace.
std::string sampleWith(const std::string& extra) {
  // The closing brace is dropped so that extra, which must begin with a comma, joins the existing
  // members.
  std::string json = toJSON(sampleRecord());
  json.pop_back();
  return json + extra + "}";
}

// An accepted body maps to "(accepted)" so that every case can compare one string.
std::string refusalOf(std::string_view body) {
  auto result = checkRecord(body);
  if (auto* refusal = std::get_if<RecordRefusal>(&result)) return refusal->message;
  return "(accepted)";
}

TEST(RecordCheckTest, AcceptsWhatTheAgentSends) {
  auto result = checkRecord(toJSON(sampleRecord()));
  // The message after << is evaluated only when the assertion fails, so a refusal is shown only
  // when one happened.
  ASSERT_TRUE(std::holds_alternative<ClientData>(result)) << refusalOf(toJSON(sampleRecord()));
  const ClientData& r = std::get<ClientData>(result);
  ClientData want = sampleRecord();
  EXPECT_EQ(r.School, want.School);
  EXPECT_EQ(r.LocalIP, want.LocalIP);
  EXPECT_EQ(r.PublicIP, want.PublicIP);
  EXPECT_EQ(r.ConfiguredDNS, want.ConfiguredDNS);
  EXPECT_EQ(r.InterfacesInfo, want.InterfacesInfo);
  EXPECT_EQ(r.Routes, want.Routes);
  EXPECT_EQ(r.OutboundIF, want.OutboundIF);
  EXPECT_EQ(r.C4Result, want.C4Result);
}

TEST(RecordCheckTest, DecodesEscapesAndIgnoresOtherMembers) {
  // The body has whitespace before and after, a nested "school" that must not count, a key written
  // with an escape that decodes to school, escapes of both hex cases, a surrogate pair that
  // becomes one four-byte character, numbers with exponents far outside any double that are
  // accepted anyway, and "extra" given twice.
  std::string body =
      " \r\n\t{\"extra\":{\"school\":1,\"a\":[1,-0.5e+10,true,false,null,{}]},"
      "\"s\\u0063hool\":\"\\u7B2C\\u4e00 \\\"x\\\" \\\\ \\/ \\b\\f\\n\\r\\t \\ud83d\\ude00\","
      "\"local_ip\":\"\",\"public_ip\":\"p\",\"configured_dns\":\"d\","
      "\"interfaces_info\":\"i\",\"routes\":\"r\",\"outbound_if\":\"o\",\"c4_result\":\"c\","
      "\"big\":123456789012345678901234567890e999999,\"tiny\":-1E-999999,"
      "\"extra\":\"repeats of other members are fine\"} ";
  auto result = checkRecord(body);
  ASSERT_TRUE(std::holds_alternative<ClientData>(result)) << refusalOf(body);
  const ClientData& r = std::get<ClientData>(result);
  EXPECT_EQ(r.School, "第一 \"x\" \\ / \b\f\n\r\t \xF0\x9F\x98\x80");
  EXPECT_EQ(r.LocalIP, "");
  EXPECT_EQ(r.C4Result, "c");
}

// Strings are read eight bytes at a time while nothing in them needs a
// look: a byte that does is found at every place in a word, and near the
// end of the body.
TEST(RecordCheckTest, EveryByteThatMattersIsFoundWhereverItFalls) {
  // A missing expected value means the body must be refused as invalid JSON: a raw control byte or
  // tab, a lone UTF-8 lead byte, or 0xFF. DEL (0x7F) is allowed as it stands.
  struct Case {
    std::string json;                     // what stands in the member's JSON string
    std::optional<std::string> expected;  // the value read; none: not JSON
  };
  const Case cases[] = {
      {"\\n", "\n"},           {"\\\"", "\""},         {"\\\\", "\\"},
      {"\\u00e9", "\xC3\xA9"}, {"中", "中"},           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x7F", "\x7F"},        {"\x01", std::nullopt}, {"\t", std::nullopt},
      {"\xC3", std::nullopt},  {"\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    // before runs from 0 to 16, so the special text starts at each of the eight offsets of a word
    // in more than one word. The trailing run of before % 9 'b's, from 0 to 8 bytes, changes how
    // close it lies to the end of the string. For example, before = 10 gives ten 'a's, the case's
    // text and one 'b'.
    for (std::size_t before = 0; before < 17; ++before) {
      std::string text = std::string(before, 'a') + c.json + std::string(before % 9, 'b');
      std::string value =
          std::string(before, 'a') + c.expected.value_or("") + std::string(before % 9, 'b');
      for (bool last : {false, true}) {
        // Last: the member closes the body, so its string ends within a
        // word's reach of the end.
        ClientData fields = sampleRecord();
        fields.Routes = "";
        std::string body = toJSON(fields);
        std::string member = "\"routes\":\"\"";
        std::size_t at = body.find(member);
        ASSERT_NE(at, std::string::npos);
        // Removing one extra byte takes the comma that follows, which assumes routes is not the
        // sample's last member.
        body.erase(at, member.size() + 1);  // and its comma
        body.pop_back();
        // Last puts routes after every other member, just before the closing brace. Otherwise
        // routes goes first and substr(1) drops the old opening brace.
        body = last ? body + ",\"routes\":\"" + text + "\"}"
                    : "{\"routes\":\"" + text + "\"," + body.substr(1) + "}";
        auto result = checkRecord(body);
        std::string where = c.json + " after " + std::to_string(before) + (last ? ", last" : "");
        // A refused body must get the general JSON message and not one about routes, which shows
        // the scan stopped inside the string.
        if (!c.expected) {
          EXPECT_EQ(refusalOf(body), "不是有效的 JSON") << where;
          continue;
        }
        ASSERT_TRUE(std::holds_alternative<ClientData>(result)) << where << ": " << refusalOf(body);
        EXPECT_EQ(std::get<ClientData>(result).Routes, value) << where;
      }
    }
  }
}

TEST(RecordCheckTest, DeepNestingIsWalkedWithoutRecursion) {
  // A million levels would exhaust the stack of a parser that recursed once per level, so each
  // depth must end in an answer. The object run uses depth / 8 levels, 125,000 copies of {"a":,
  // which keeps the body near the same size.
  const std::size_t depth = 1'000'000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(refusalOf(sampleWith(",\"deep\":" + nested)), "(accepted)");
  std::string objects;
  for (std::size_t i = 0; i < depth / 8; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth / 8, '}');
  EXPECT_EQ(refusalOf(sampleWith(",\"deep\":" + objects)), "(accepted)");
  // unclosed at depth: still an answer, not a crash
  EXPECT_EQ(refusalOf(std::string(depth, '[')), "不是有效的 JSON");
  // An unclosed run inside an otherwise complete record must still be refused as invalid JSON.
  EXPECT_EQ(refusalOf(sampleWith(",\"deep\":" + std::string(depth, '{'))), "不是有效的 JSON");
}

struct RefusalCase {
  std::string body;
  std::string refusal;
  // Parameter names print only the first 80 bytes of each body, which keeps failure output short.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.body.substr(0, 80));
  }
};

class RecordRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RecordRefusalTest, NamesWhatIsWrong) {
  EXPECT_EQ(refusalOf(GetParam().body), GetParam().refusal);
}

// The member runs from its quoted name to the next quote-and-comma, which ends its value, and that
// comma is taken as well. When the member is last, no quote-and-comma follows, so everything up to
// the closing brace goes and the comma left before the brace is then removed. This assumes no
// sample value contains a quote followed by a comma.
std::string withoutMember(std::string_view name) {
  std::string json = toJSON(sampleRecord());
  std::size_t start = json.find("\"" + std::string(name) + "\"");
  std::size_t end = json.find("\",", start);
  end = end == std::string::npos ? json.size() - 1 : end + 2;
  json.erase(start, end - start);
  if (json[json.size() - 2] == ',') json.erase(json.size() - 2, 1);
  return json;
}

std::string replacing(std::string_view name, const std::string& value) {
  std::string json = toJSON(sampleRecord());
  // Adding name.size() + 3 steps over the two quotes around the name and the colon, so start lands
  // on the value's opening quote and end is just past its closing quote. The value passed in
  // therefore replaces the quotes too and must bring its own.
  std::size_t start = json.find("\"" + std::string(name) + "\":") + name.size() + 3;
  std::size_t end = json.find('"', start + 1) + 1;
  json.replace(start, end - start, value);
  return json;
}

// Malformed JSON is reported before the check that the record is an object, and an empty object
// reports the missing school. Member names are compared after escapes are decoded and only at the
// top level, exactly as written, so "School" and a nested "school" are ignored. A school name is
// refused when trimming leaves nothing, whether the whitespace is ASCII, an ideographic space or
// NBSP. A name with inner text, such as " x ", is accepted.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RecordRefusalTest,
    ::testing::Values(
        RefusalCase{"", "不是有效的 JSON"}, RefusalCase{"   ", "不是有效的 JSON"},
        RefusalCase{"{", "不是有效的 JSON"}, RefusalCase{"{}", "缺少字段 school"},
        RefusalCase{"[]", "记录不是 JSON 对象"}, RefusalCase{"\"school\"", "记录不是 JSON 对象"},
        RefusalCase{"null", "记录不是 JSON 对象"}, RefusalCase{"12", "记录不是 JSON 对象"},
        RefusalCase{"{} {}", "不是有效的 JSON"}, RefusalCase{"{}x", "不是有效的 JSON"},
        RefusalCase{"{\"a\":1,}", "不是有效的 JSON"}, RefusalCase{"{\"a\" 1}", "不是有效的 JSON"},
        RefusalCase{"{'a':1}", "不是有效的 JSON"}, RefusalCase{"{a:1}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":[1,]}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":[1}", "不是有效的 JSON"}, RefusalCase{"{\"a\":01}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":1.}", "不是有效的 JSON"}, RefusalCase{"{\"a\":.5}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":1e}", "不是有效的 JSON"}, RefusalCase{"{\"a\":+1}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":-}", "不是有效的 JSON"}, RefusalCase{"{\"a\":NaN}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":tru}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":\"\\x\"}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":\"\\u12\"}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":\"\\ud800\"}", "不是有效的 JSON"},         // lone high surrogate
        RefusalCase{"{\"a\":\"\\udc00\"}", "不是有效的 JSON"},         // lone low surrogate
        RefusalCase{"{\"a\":\"\\ud800\\u0041\"}", "不是有效的 JSON"},  // high then not low
        RefusalCase{"{\"a\":\"tab\there\"}", "不是有效的 JSON"},       // raw control character
        RefusalCase{"\xEF\xBB\xBF{}", "不是有效的 JSON"},              // byte order mark
        RefusalCase{std::string("{}\0", 3), "不是有效的 JSON"},
        // invalid UTF-8 anywhere, even in members that are otherwise ignored
        RefusalCase{"{\"a\":\"\xFF\"}", "不是有效的 JSON"},
        RefusalCase{"{\"a\":\"\xC0\xAF\"}", "不是有效的 JSON"},          // overlong "/"
        RefusalCase{"{\"a\":\"\xED\xA0\x80\"}", "不是有效的 JSON"},      // encoded surrogate
        RefusalCase{"{\"a\":\"\xF4\x90\x80\x80\"}", "不是有效的 JSON"},  // above U+10FFFF
        RefusalCase{"{\"\xE4\xB8\":1}", "不是有效的 JSON"},              // cut, in a key
        RefusalCase{replacing("school", "\"\xE4\xB8\""), "不是有效的 JSON"},
        RefusalCase{"{\"a\":1}\xFF", "不是有效的 JSON"},
        // the eight members
        RefusalCase{withoutMember("school"), "缺少字段 school"},
        RefusalCase{withoutMember("c4_result"), "缺少字段 c4_result"},
        RefusalCase{withoutMember("interfaces_info"), "缺少字段 interfaces_info"},
        RefusalCase{replacing("public_ip", "null"), "字段 public_ip 不是字符串"},
        RefusalCase{replacing("routes", "[\"a\"]"), "字段 routes 不是字符串"},
        RefusalCase{replacing("outbound_if", "{\"x\":\"y\"}"), "字段 outbound_if 不是字符串"},
        RefusalCase{replacing("local_ip", "3"), "字段 local_ip 不是字符串"},
        RefusalCase{replacing("configured_dns", "\"a\\u0000b\""), "字段 configured_dns 含有空字符"},
        RefusalCase{sampleWith(",\"school\":\"另一所\""), "字段 school 重复出现"},
        RefusalCase{sampleWith(",\"c4_re\\u0073ult\":\"x\""), "字段 c4_result 重复出现"},
        RefusalCase{sampleWith(",\"School\":\"x\",\"extra\":{\"school\":1}"), "(accepted)"},
        // a school name that is nothing once trimmed groups under no school
        RefusalCase{replacing("school", "\"\""), "学校名称为空"},
        RefusalCase{replacing("school", "\" \\t\\r\\n\""), "学校名称为空"},
        RefusalCase{replacing("school", "\"\u3000\u00a0\""), "学校名称为空"},
        RefusalCase{replacing("school", "\" x \""), "(accepted)"}));

}  // namespace
}  // namespace netcheck::testing
