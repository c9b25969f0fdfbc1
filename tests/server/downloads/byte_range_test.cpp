/*
 * Table-driven tests of two download helpers. `parseRange` turns an optional HTTP Range header and
 * a file size into a whole, partial or unsatisfiable answer, and `visitorSystem` maps a User-Agent
 * to a system name. Each case carries a name, which the last argument of INSTANTIATE_TEST_SUITE_P
 * turns into the test name, so names must be unique and valid as identifiers. The range cases fix
 * inclusive byte bounds and require that headers which cannot be honoured fall back to the whole
 * file rather than an error.
 */
#include "downloads/byte_range.h"

#include <gtest/gtest.h>

#include "downloads/visitor_system.h"

namespace netcheck::testing {
namespace {

using server::ByteRange;
using server::parseRange;
using server::RangeAnswer;
using Kind = RangeAnswer::Kind;

// first and last are inclusive byte positions and are filled in only for kPart cases; other cases
// leave them at 0.
struct RangeCase {
  const char* name;
  std::optional<std::string_view> header;
  std::uint64_t size;
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, AnswersAsTheHeaderAsks) {
  const RangeCase& c = GetParam();
  RangeAnswer answer = parseRange(c.header, c.size);
  EXPECT_EQ(answer.kind, c.kind);
  // Bounds are compared only for a partial answer; for the other kinds these cases require nothing
  // of the range.
  if (c.kind == Kind::kPart) {
    EXPECT_EQ(answer.range.first, c.first);
    EXPECT_EQ(answer.range.last, c.last);
  }
}

// Worked bounds for a 1000-byte file: bytes=600- ends at 999, the last byte; bytes=-100 means the
// final 100 bytes, 900 through 999; bytes=900-5000 is cut to 999. A start at 1000 or beyond, a
// zero-length suffix, or any range of an empty file is unsatisfiable.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeTest,
    ::testing::Values(
        RangeCase{"NoHeader", std::nullopt, 1000, Kind::kWhole},
        RangeCase{"FromTo", "bytes=0-99", 1000, Kind::kPart, 0, 99},
        RangeCase{"FromToTheEnd", "bytes=600-", 1000, Kind::kPart, 600, 999},
        RangeCase{"ResumedAtTheLastByte", "bytes=999-", 1000, Kind::kPart, 999, 999},
        RangeCase{"LastPastTheEndIsCut", "bytes=900-5000", 1000, Kind::kPart, 900, 999},
        RangeCase{"Suffix", "bytes=-100", 1000, Kind::kPart, 900, 999},
        RangeCase{"SuffixLongerThanTheFile", "bytes=-5000", 1000, Kind::kPart, 0, 999},
        RangeCase{"Spaces", " bytes= 10 - 19 ", 1000, Kind::kPart, 10, 19},
        RangeCase{"StartAtTheEnd", "bytes=1000-", 1000, Kind::kUnsatisfiable},
        RangeCase{"StartPastTheEnd", "bytes=2000-3000", 1000, Kind::kUnsatisfiable},
        RangeCase{"EmptySuffix", "bytes=-0", 1000, Kind::kUnsatisfiable},
        RangeCase{"AnyRangeOfAnEmptyFile", "bytes=-10", 0, Kind::kUnsatisfiable},
        // What a server may ignore is answered whole.
        RangeCase{"SeveralRanges", "bytes=0-9,20-29", 1000, Kind::kWhole},
        RangeCase{"OtherUnit", "items=0-9", 1000, Kind::kWhole},
        RangeCase{"LastBeforeFirst", "bytes=50-10", 1000, Kind::kWhole},
        RangeCase{"NotANumber", "bytes=a-b", 1000, Kind::kWhole},
        RangeCase{"NegativeStart", "bytes=--5", 1000, Kind::kWhole},
        RangeCase{"NoDash", "bytes=100", 1000, Kind::kWhole},
        RangeCase{"Overflow", "bytes=99999999999999999999999-", 1000, Kind::kWhole}),
    [](const auto& info) { return std::string(info.param.name); });

// system is the expected result; an empty text means the agent maps to none of the known systems.
struct AgentCase {
  const char* name;
  const char* userAgent;
  const char* system;
};

class VisitorSystemTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(VisitorSystemTest, TellsTheComputer) {
  EXPECT_EQ(server::visitorSystem(GetParam().userAgent), GetParam().system);
}

// Android agents contain Linux and the iPhone agent mentions Mac OS X, yet both must give phone. A
// CrOS agent has X11 but no Linux and must give an empty result, as must curl and an empty agent.
INSTANTIATE_TEST_SUITE_P(
    Cases, VisitorSystemTest,
    ::testing::Values(
        AgentCase{"WindowsChrome",
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                  "Gecko) Chrome/120.0.0.0 Safari/537.36",
                  "windows"},
        AgentCase{"Windows360", "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
                  "windows"},
        AgentCase{"MacSafari",
                  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
                  "like Gecko) Version/17.0 Safari/605.1.15",
                  "macos"},
        AgentCase{"LinuxFirefox",
                  "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
                  "linux"},
        AgentCase{"UbuntuChromium",
                  "Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)",
                  "linux"},
        AgentCase{"AndroidIsAPhone",
                  "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like "
                  "Gecko) Chrome/120.0 Mobile Safari/537.36",
                  "phone"},
        AgentCase{"IPhoneIsAPhone",
                  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 "
                  "(KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
                  "phone"},
        AgentCase{"WeChatOnAndroid",
                  "Mozilla/5.0 (Linux; Android 12; V2049A) AppleWebKit/537.36 MicroMessenger/8.0",
                  "phone"},
        AgentCase{"Chromebook", "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36",
                  ""},
        AgentCase{"Curl", "curl/7.88.1", ""}, AgentCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck::testing
