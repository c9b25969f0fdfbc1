/*
 * Tests CarrierTable::parse and lookup on text held in memory. One parameterized suite feeds
 * malformed inputs and expects an exact message naming the file, the line and the fault. Another
 * fixes a nested table and checks that the longest matching prefix decides, with IPv4-mapped IPv6
 * addresses treated as IPv4. The remaining tests cover the formatting operators use, whole-space
 * and edge prefixes, empty tables, and a large generated table checked against a linear scan.
 */
#include "rules/carrier_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace netcheck::testing {
namespace {

using server::CarrierTable;

// On error the failure is recorded without stopping the test and an empty table is returned, so
// later checks still run.
CarrierTable parsed(std::string_view text) {
  auto result = CarrierTable::parse(text, "carriers.csv");
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *error;
    return CarrierTable();
  }
  return std::move(std::get<CarrierTable>(result));
}

// "(parsed)" stands for success, so an EXPECT_EQ against a message shows that parsing wrongly
// succeeded.
std::string parseError(std::string_view text) {
  auto result = CarrierTable::parse(text, "carriers.csv");
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return "(parsed)";
}

struct ErrorCase {
  std::string text;
  std::string error;
  // Prints only the input text, so a failing case is named by what was parsed.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
  }
};

class CarrierTableErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CarrierTableErrorTest, NamesTheLineAndTheFault) {
  EXPECT_EQ(parseError(GetParam().text), GetParam().error);
}

// Control bytes are shown escaped: the 0x01 byte appears as "\x01", and of "\r\r\n" one \r goes
// with the line end while the other shows as "\x0d"; a mapped /120 is the /24 after its 96 leading
// bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CarrierTableErrorTest,
    ::testing::Values(
        ErrorCase{"1.0.0.0/8,电信\n1.2.3.0/33,联通\n",
                  "carriers.csv:2: bad prefix \"1.2.3.0/33\": the length after the / must be 0 "
                  "to 32"},
        ErrorCase{"# comment\n\n10.0.0.1/8,移动\n",
                  "carriers.csv:3: bad prefix \"10.0.0.1/8\": host bits set (the network is "
                  "10.0.0.0/8)"},
        ErrorCase{"example.com/8,移动",
                  "carriers.csv:1: bad prefix \"example.com/8\": not an "
                  "IPv4 or IPv6 address before the /"},
        ErrorCase{",移动", "carriers.csv:1: bad prefix \"\": no /LENGTH"},
        ErrorCase{"1.0.0.0/8,电信\n2.0.0.0/8,铁通\n",
                  "carriers.csv:2: unknown carrier \"铁通\" (expected 移动, 电信, 联通 or 教育网)"},
        ErrorCase{"1.0.0.0/8,\n",
                  "carriers.csv:1: unknown carrier \"\" (expected 移动, 电信, "
                  "联通 or 教育网)"},
        ErrorCase{"1.0.0.0/8,Telecom\x01\n",
                  "carriers.csv:1: unknown carrier "
                  "\"Telecom\\x01\" (expected 移动, 电信, 联通 or 教育网)"},
        ErrorCase{"1.0.0.0/8 电信\n", "carriers.csv:1: no comma (expected PREFIX,CARRIER)"},
        ErrorCase{"1.0.0.0/8,电信,backbone\n",
                  "carriers.csv:1: more than one comma (expected PREFIX,CARRIER)"},
        ErrorCase{"1.0.0.0/8,电信\n2.0.0.0/8,联通\n1.0.0.0/8,联通\n",
                  "carriers.csv:3: prefix 1.0.0.0/8 already given on line 1 as 电信, here as 联通"},
        // the same network written as IPv4-mapped IPv6 is the same prefix
        ErrorCase{"1.2.3.0/24,电信\n::ffff:1.2.3.0/120,移动\n",
                  "carriers.csv:2: prefix ::ffff:1.2.3.0/120 already given on line 1 as 电信, here "
                  "as 移动"},
        ErrorCase{"1.0.0.0/8,电信\n2.0.0.0/8,\xE8\x81\n",
                  "carriers.csv:2: not valid UTF-8"},                          // cut sequence
        ErrorCase{"1.0.0.0/8,\xC0\xAF\n", "carriers.csv:1: not valid UTF-8"},  // overlong
        ErrorCase{"# \xED\xA0\x80\n", "carriers.csv:1: not valid UTF-8"},      // surrogate
        ErrorCase{"\xEF\xBB\xBF\xEF\xBB\xBF"
                  "1.0.0.0/8,电信",  // only one leading BOM is skipped
                  "carriers.csv:1: bad prefix \"\xEF\xBB\xBF"
                  "1.0.0.0/8\": not an IPv4 or IPv6 address "
                  "before the /"},
        ErrorCase{"1.0.0.0/8,电信\r\r\n",
                  "carriers.csv:1: unknown carrier \"电信\\x0d\" "
                  "(expected 移动, 电信, 联通 or 教育网)"}));

TEST(CarrierTableTest, ReadsLinesAsOperatorsWriteThem) {
  // A byte order mark, CRLF line ends, comments, blank lines, blanks around
  // the fields, a repeated line with the same carrier, no final line end.
  CarrierTable table = parsed(
      "\xEF\xBB\xBF# carrier prefixes\r\n"
      "\r\n"
      "1.0.0.0/8,电信\r\n"
      "  # indented comment\r\n"
      " 2.0.0.0/8 ,\t联通 \r\n"
      "1.0.0.0/8,电信\r\n"
      "   \t\r\n"
      "2001:db8::/32,教育网");
  ASSERT_EQ(table.prefixes().size(), 3u);
  EXPECT_EQ(table.prefixes()[0].line, 3);
  EXPECT_EQ(table.prefixes()[0].carrier, "电信");
  EXPECT_EQ(server::prefixText(table.prefixes()[1].prefix), "2.0.0.0/8");
  EXPECT_EQ(table.prefixes()[1].line, 5);
  EXPECT_EQ(table.prefixes()[2].line, 8);
  EXPECT_EQ(table.lookup("1.9.9.9"), "电信");
  EXPECT_EQ(table.lookup("2.9.9.9"), "联通");
  EXPECT_EQ(table.lookup("2001:db8::5"), "教育网");
}

TEST(CarrierTableTest, WholeSpacesAndTheirEdges) {
  CarrierTable table = parsed("0.0.0.0/0,移动\n::/0,联通\n");
  EXPECT_EQ(table.lookup("8.8.8.8"), "移动");
  EXPECT_EQ(table.lookup("::ffff:8.8.8.8"), "移动");
  EXPECT_EQ(table.lookup("2001:db8::1"), "联通");
  EXPECT_EQ(table.lookup("::8.8.8.8"), "联通");  // IPv4-compatible is plain IPv6
  CarrierTable edges = parsed(
      "0.0.0.0/0,移动\n255.255.255.0/24,电信\n255.255.255.255/32,联通\n"
      "::/0,联通\nffff::/16,电信\n::/128,教育网\n");
  EXPECT_EQ(edges.lookup("0.0.0.0"), "移动");
  EXPECT_EQ(edges.lookup("255.255.254.255"), "移动");
  EXPECT_EQ(edges.lookup("255.255.255.254"), "电信");
  EXPECT_EQ(edges.lookup("255.255.255.255"), "联通");
  EXPECT_EQ(edges.lookup("::"), "教育网");
  EXPECT_EQ(edges.lookup("::1"), "联通");
  EXPECT_EQ(edges.lookup("fffe:ffff::"), "联通");
  EXPECT_EQ(edges.lookup("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "电信");
  CarrierTable v6only = parsed("::/0,联通\n");
  // With no IPv4 prefix, neither a plain nor a mapped IPv4 address is known.
  EXPECT_EQ(v6only.lookup("8.8.8.8"), "未知");
  EXPECT_EQ(v6only.lookup("::ffff:8.8.8.8"), "未知");
}

TEST(CarrierTableTest, EmptyTableKnowsNoAddress) {
  // A lone byte order mark is skipped and leaves nothing to parse.
  for (std::string_view text : {"", "\n\n", "# nothing yet\n", "\xEF\xBB\xBF"}) {
    CarrierTable table = parsed(text);
    EXPECT_TRUE(table.prefixes().empty());
    EXPECT_EQ(table.lookup("1.2.3.4"), "未知");
  }
  // A default-constructed table behaves like an empty parsed one.
  EXPECT_EQ(CarrierTable().lookup("::1"), "未知");
}

struct LookupCase {
  const char* address;
  const char* carrier;
  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }
};

class CarrierTableLookupTest : public ::testing::TestWithParam<LookupCase> {
 protected:
  static const CarrierTable& table() {
    // Built once as a function-local static and shared by every parameter.
    static const CarrierTable t = parsed(
        "10.0.0.0/8,电信\n"
        "10.1.0.0/16,联通\n"
        "10.1.2.0/24,教育网\n"
        "10.1.2.128/25,电信\n"
        "10.1.2.255/32,移动\n"
        "::ffff:10.9.0.0/112,教育网\n"  // an IPv4 network written as mapped IPv6
        "2001:db8::/32,联通\n"
        "2001:db8:1::/48,电信\n"
        "2001:db8:1:2::1/128,教育网\n"
        "::/1,教育网\n");  // IPv6 only: holds no IPv4 address
    return t;
  }
};

TEST_P(CarrierTableLookupTest, LongestPrefixDecides) {
  EXPECT_EQ(table().lookup(GetParam().address), GetParam().carrier) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CarrierTableLookupTest,
    ::testing::Values(LookupCase{"9.255.255.255", "未知"}, LookupCase{"10.0.0.1", "电信"},
                      LookupCase{"10.1.0.1", "联通"}, LookupCase{"10.1.2.1", "教育网"},
                      LookupCase{"10.1.2.127", "教育网"}, LookupCase{"10.1.2.128", "电信"},
                      LookupCase{"10.1.2.254", "电信"}, LookupCase{"10.1.2.255", "移动"},
                      LookupCase{"10.1.3.0", "联通"}, LookupCase{"10.2.0.0", "电信"},
                      LookupCase{"10.9.1.1", "教育网"}, LookupCase{"10.10.1.1", "电信"},
                      // an IPv4-mapped address is looked up as IPv4
                      LookupCase{"::ffff:10.1.2.200", "电信"},
                      LookupCase{"::FFFF:0a01:02ff", "移动"},
                      LookupCase{"::ffff:10.9.0.1", "教育网"}, LookupCase{"2001:db8::1", "联通"},
                      LookupCase{"2001:db8:1::1", "电信"}, LookupCase{"2001:db8:1:2::1", "教育网"},
                      LookupCase{"2001:db8:1:2::2", "电信"}, LookupCase{"2001:db9::1", "教育网"},
                      LookupCase{"8000::1", "未知"}, LookupCase{"::1", "教育网"},
                      LookupCase{"::10.1.2.3", "教育网"}, LookupCase{"not an address", "未知"},
                      LookupCase{"", "未知"}, LookupCase{" 10.0.0.1", "未知"}));

// Longest match over a large generated table, checked against a plain scan
// of every prefix with IPPrefix::contains.
TEST(CarrierTableTest, LargeTableAgreesWithScanningEveryPrefix) {
  // A fixed seed makes the generated table and the lookups the same on every run.
  std::mt19937 random(20240601);
  const char* carriers[] = {"移动", "电信", "联通", "教育网"};
  std::string text;
  std::vector<std::pair<server::IPPrefix, std::string>> all;
  std::set<std::string> written;
  auto addLine = [&](const server::IPPrefix& prefix, const char* carrier) {
    std::string line = server::prefixText(prefix);
    // Skips a prefix already written, since a repeat with another carrier would be a parse error.
    if (!written.insert(line).second) return;
    text += line + "," + carrier + "\n";
    all.emplace_back(prefix, carrier);
  };
  // Nested prefixes under a few /8s and /32s so that lengths overlap.
  for (int i = 0; i < 4000; ++i) {
    // Every fourth prefix is IPv6 under 2001:db8: to 2001:dba: with lengths 32 to 128; the rest
    // are IPv4 under first octets 1 to 5 with lengths 8 to 32. Low random bits in the remaining
    // bytes make prefixes collide and nest.
    bool v6 = i % 4 == 0;
    server::IPPrefix prefix;
    if (v6) {
      std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, static_cast<std::uint8_t>(0xb8 + i % 3)};
      for (int j = 4; j < 16; ++j) b[j] = static_cast<std::uint8_t>(random() & 0x03);
      prefix.network = IPAddress::v6(b);
      prefix.length = 32 + static_cast<int>(random() % 97);
    } else {
      std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(1 + i % 5)};
      for (int j = 1; j < 4; ++j) b[j] = static_cast<std::uint8_t>(random() & 0x0f);
      prefix.network = IPAddress::v4(b);
      prefix.length = 8 + static_cast<int>(random() % 25);
    }
    int size = v6 ? 16 : 4;
    // Clears the host bits past length; for an IPv4 /10, bit 10 is byte 1 under mask 0x20, and
    // bits 10 to 31 are all cleared.
    for (int bit = prefix.length; bit < size * 8; ++bit) {
      prefix.network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    }
    addLine(prefix, carriers[random() % 4]);
  }
  CarrierTable table = parsed(text);
  ASSERT_EQ(table.prefixes().size(), all.size());

  for (int i = 0; i < 3000; ++i) {
    IPAddress address;
    // Lookups also reach 2001:dbb: and first octet 6, which no prefix covers, so the 未知 result is
    // exercised too.
    if (i % 3 == 0) {
      std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, static_cast<std::uint8_t>(0xb8 + i % 4)};
      for (int j = 4; j < 16; ++j) b[j] = static_cast<std::uint8_t>(random() & 0x03);
      address = IPAddress::v6(b);
    } else {
      std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(1 + i % 6)};
      for (int j = 1; j < 4; ++j) b[j] = static_cast<std::uint8_t>(random() & 0x0f);
      address = IPAddress::v4(b);
    }
    int bestLength = -1;
    std::string expected = "未知";
    for (const auto& [prefix, carrier] : all) {
      if (prefix.contains(address) && prefix.length > bestLength) {
        bestLength = prefix.length;
        expected = carrier;
      }
    }
    ASSERT_EQ(table.lookup(address), expected) << ipText(address);
  }
}

}  // namespace
}  // namespace netcheck::testing
