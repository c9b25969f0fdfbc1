/*
 * Tests parseResolvConf, which returns the address of each valid nameserver line in file order and
 * exactly as written, with no case folding or expansion of IPv6. The cases show the accepted
 * shape: the lower-case word "nameserver", a space, any further spaces or tabs, then one numeric
 * address ending the line. Blanks around the line, including U+3000 and U+00A0, are trimmed. Lines
 * break at LF, and a CR just before it is dropped.
 */
#include "inventory/resolv_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

// content is the file's text, and nameservers are the addresses expected back, in order.
struct ResolvConfCase {
  const char* name;
  std::string content;
  std::vector<std::string> nameservers;
  friend void PrintTo(const ResolvConfCase& c, std::ostream* os) { *os << c.name; }
};

class ParseResolvConfTest : public testing::TestWithParam<ResolvConfCase> {};

// Compared as a whole vector, so order and repeats both matter.
TEST_P(ParseResolvConfTest, KeepsValidNameserversAsWritten) {
  EXPECT_EQ(parseResolvConf(GetParam().content), GetParam().nameservers);
}

using namespace std::string_literals;

// A tab straight after the word, a comment after the address, a zone suffix, a leading zero, a
// host name or a second address each void the whole line. NulByteInsideLine uses an std::string
// literal so the embedded NUL bytes stay in the content, and any line holding one is dropped. A
// lone CR does not split lines, so that case yields nothing. Invalid UTF-8 before the word and a
// trailing zero-width space also void the line, because neither is trimmed as a blank.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseResolvConfTest,
    testing::Values(
        ResolvConfCase{"Plain", "nameserver 192.168.1.1\n", {"192.168.1.1"}},
        ResolvConfCase{"BlanksAround", "  \t nameserver 192.168.1.1 \t \n", {"192.168.1.1"}},
        ResolvConfCase{
            "UnicodeBlanksAround", "\u3000nameserver 192.168.1.1\u00a0\n", {"192.168.1.1"}},
        ResolvConfCase{"IPv6", "nameserver 2001:db8::1\n", {"2001:db8::1"}},
        ResolvConfCase{"UpperCaseKeptAsWritten", "nameserver 2001:DB8::1\n", {"2001:DB8::1"}},
        ResolvConfCase{"UncompressedIPv6KeptAsWritten",
                       "nameserver 2001:0db8:0:0:0:0:0:1\n",
                       {"2001:0db8:0:0:0:0:0:1"}},
        ResolvConfCase{"DottedTailIPv6", "nameserver ::ffff:1.2.3.4\n", {"::ffff:1.2.3.4"}},
        ResolvConfCase{"TabAfterWord", "nameserver\t192.168.1.1\n", {}},
        ResolvConfCase{"Commented", "# nameserver 192.168.1.1\n#\n", {}},
        ResolvConfCase{"CommentAfterAddress", "nameserver 192.168.1.1 # home\n", {}},
        ResolvConfCase{"SemicolonCommentAfterAddress", "nameserver 192.168.1.1;x\n", {}},
        ResolvConfCase{"ZoneSuffix", "nameserver fe80::1%en0\n", {}},
        ResolvConfCase{"LeadingZero", "nameserver 010.0.0.1\n", {}},
        ResolvConfCase{"HostName", "nameserver dns.example\n", {}},
        ResolvConfCase{"UpperCaseWord", "NAMESERVER 192.168.1.1\nNameserver 192.168.1.2\n", {}},
        ResolvConfCase{"WordGluedToAddress", "nameserver192.168.1.1\n", {}},
        ResolvConfCase{"WordAlone", "nameserver\nnameserver \n", {}},
        ResolvConfCase{"TwoAddressesOnOneLine", "nameserver 1.1.1.1 8.8.8.8\n", {}},
        ResolvConfCase{"SeveralSpaces", "nameserver     192.168.1.1\n", {"192.168.1.1"}},
        ResolvConfCase{"SpaceThenTab", "nameserver \t192.168.1.1\n", {"192.168.1.1"}},
        ResolvConfCase{"CarriageReturn",
                       "nameserver 192.168.1.1\r\nnameserver 8.8.8.8\r\n",
                       {"192.168.1.1", "8.8.8.8"}},
        ResolvConfCase{
            "BareCarriageReturnIsNoLineBreak", "nameserver 192.168.1.1\rnameserver 8.8.8.8\n", {}},
        ResolvConfCase{"FiveServersInFileOrder",
                       "nameserver 10.0.0.5\nnameserver 10.0.0.4\nnameserver 10.0.0.3\n"
                       "nameserver 10.0.0.2\nnameserver 10.0.0.1\n",
                       {"10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}},
        ResolvConfCase{
            "RepeatsKept", "nameserver 8.8.8.8\nnameserver 8.8.8.8\n", {"8.8.8.8", "8.8.8.8"}},
        ResolvConfCase{"AmongOtherOptions",
                       "domain example.org\nsearch example.org\nnameserver 192.0.2.53\n"
                       "options ndots:2 timeout:1\n",
                       {"192.0.2.53"}},
        ResolvConfCase{"EmptyFile", "", {}},
        ResolvConfCase{
            "NoTrailingLineFeed", "nameserver 1.1.1.1\nnameserver 9.9.9.9", {"1.1.1.1", "9.9.9.9"}},
        ResolvConfCase{"EmptyLinesBetween", "\n\nnameserver 1.1.1.1\n\n", {"1.1.1.1"}},
        ResolvConfCase{"NulByteInsideLine",
                       "nameserver 1.1.1.1\0\nnameserver 9.9\0.9.9\nnameserver 8.8.4.4\n"s,
                       {"8.8.4.4"}},
        ResolvConfCase{"InvalidUtf8BeforeWord", "\xffnameserver 1.1.1.1\n", {}},
        ResolvConfCase{"ZeroWidthSpaceIsNotBlank", "nameserver 1.1.1.1\u200b\n", {}}),
    [](const testing::TestParamInfo<ResolvConfCase>& info) { return info.param.name; });

}  // namespace
}  // namespace netcheck
