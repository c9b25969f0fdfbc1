/*
 * Tests programCandidates, which joins a program name onto each entry of a colon-separated search
 * path and returns the full paths in path order. The cases show that only entries starting with
 * '/' are used: empty, dot and relative entries are skipped. A trailing slash is not doubled, and
 * repeated entries and spaces in names are kept.
 */
#include "inventory/program_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck {
namespace {

// searchPath is the colon-separated text passed in, and candidates are the full paths expected
// back.
struct SearchCase {
  const char* name;
  const char* searchPath;
  std::vector<std::string> candidates;
  friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramCandidatesTest : public testing::TestWithParam<SearchCase> {};

// The program name is always netstat; "Root" shows "/" gives "/netstat", not "//netstat".
TEST_P(ProgramCandidatesTest, AbsoluteEntriesOnlyInOrder) {
  EXPECT_EQ(programCandidates("netstat", GetParam().searchPath), GetParam().candidates);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramCandidatesTest,
    testing::Values(SearchCase{"Unset", "", {}},
                    SearchCase{"One", "/usr/bin", {"/usr/bin/netstat"}},
                    SearchCase{"InOrder",
                               "/usr/sbin:/usr/bin:/bin",
                               {"/usr/sbin/netstat", "/usr/bin/netstat", "/bin/netstat"}},
                    SearchCase{"TrailingSlash", "/usr/bin/", {"/usr/bin/netstat"}},
                    SearchCase{"Root", "/", {"/netstat"}},
                    SearchCase{"EmptyEntriesSkipped", ":/usr/bin::", {"/usr/bin/netstat"}},
                    SearchCase{"DotSkipped", ".:/bin", {"/bin/netstat"}},
                    SearchCase{"RelativeSkipped", "bin:./sbin:../x:/sbin", {"/sbin/netstat"}},
                    SearchCase{"OnlyRelative", ".:bin:", {}},
                    SearchCase{"RepeatsKept", "/bin:/bin", {"/bin/netstat", "/bin/netstat"}},
                    SearchCase{"SpacesArePartOfTheName", "/my tools", {"/my tools/netstat"}}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcheck
