/*
 * Checks readSchoolList and writeSchoolList. Reading turns CSV bytes into schools, plus per-row
 * refusals, or else into a single unreadable message for the whole file. Each school keeps the
 * physical line its row starts on, counting blank lines and line breaks inside quotes. Writing
 * adds a BOM, CRLF line ends and quoting, and its output reads back to the same list and the same
 * text.
 */
#include "schoollist/school_list_csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netcheck::testing {
namespace {

using server::ListedSchool;
using server::readSchoolList;
using server::SchoolListFile;
using server::writeSchoolList;

constexpr const char* kBom = "\xEF\xBB\xBF";

TEST(SchoolListCsv, ReadsWhatExcelWrites) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<ListedSchool> schools;
  };
  const Case cases[] = {
      {"CSV UTF-8 with a byte order mark and CRLF",
       std::string(kBom) + "学校代码,学校名称,地市,区县\r\n3301,杭州一中,杭州市,上城区\r\n",
       {{"3301", "杭州一中", "杭州市", "上城区", {}, 2}}},
      {"no byte order mark, LF, no last line end",
       "学校代码,学校名称,地市,区县\n3301,杭州一中,杭州市,上城区",
       {{"3301", "杭州一中", "杭州市", "上城区", {}, 2}}},
      {"aliases, blank lines skipped",
       "学校代码,学校名称,地市,区县,别名\r\n\r\n3301,杭州一中,杭州市,上城区,杭一中|杭州第一中学\r\n"
       "3302,西湖小学,杭州市,西湖区,\r\n",
       {{"3301", "杭州一中", "杭州市", "上城区", {"杭一中", "杭州第一中学"}, 3},
        {"3302", "西湖小学", "杭州市", "西湖区", {}, 4}}},
      {"a quoted field with quotes and a line break; lines counted through it",
       "学校代码,学校名称,地市,区县,别名\n\"3301\",\"杭州\"\"一中\"\"\",杭州市,上城区,\"甲|\n乙\"\n"
       "3302,西湖小学,杭州市,西湖区,丙 | 丁\n",
       {{"3301", "杭州\"一中\"", "杭州市", "上城区", {"甲", "乙"}, 2},
        {"3302", "西湖小学", "杭州市", "西湖区", {"丙", "丁"}, 4}}},
  };
  for (const Case& c : cases) {
    SchoolListFile file = readSchoolList(c.bytes);
    ASSERT_FALSE(file.unreadable.has_value()) << c.what << ": " << *file.unreadable;
    EXPECT_TRUE(file.refusals.empty()) << c.what;
    ASSERT_EQ(file.schools.size(), c.schools.size()) << c.what;
    for (std::size_t i = 0; i < c.schools.size(); ++i) {
      const ListedSchool& got = file.schools[i];
      const ListedSchool& want = c.schools[i];
      EXPECT_EQ(got.code, want.code) << c.what;
      EXPECT_EQ(got.name, want.name) << c.what;
      EXPECT_EQ(got.city, want.city) << c.what;
      EXPECT_EQ(got.district, want.district) << c.what;
      EXPECT_EQ(got.line, want.line) << c.what;
      EXPECT_EQ(got.aliases, want.aliases) << c.what;
    }
  }
  // The quoted alias field is split at its bars after unquoting.
  SchoolListFile quoted = readSchoolList(
      "学校代码,学校名称,地市,区县,别名\n3301,杭州一中,杭州市,上城区,\"杭一中|一中, 杭州\"\n");
  ASSERT_EQ(quoted.schools.size(), 1u);
  // The comma inside the quotes stays part of the second alias, so only bars split aliases.
  EXPECT_EQ(quoted.schools[0].aliases, (std::vector<std::string>{"杭一中", "一中, 杭州"}));
}

TEST(SchoolListCsv, RefusesAFileItCannotReadInOneLine) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string says;
  };
  // "学校代码,学校名称,地市,区县" and a row as GBK, as an older Excel saves it.
  const std::string gbk =
      "\xD1\xA7\xD0\xA3\xB4\xFA\xC2\xEB,\xD1\xA7\xD0\xA3\xC3\xFB\xB3\xC6,\xB5\xD8\xCA\xD0,"
      "\xC7\xF8\xCF\xD8\r\n3301,\xBA\xBC\xD6\xDD\xD2\xBB\xD6\xD0,\xBA\xBC\xD6\xDD\xCA\xD0,"
      "\xC9\xCF\xB3\xC7\xC7\xF8\r\n";
  const Case cases[] = {
      {"GBK", gbk,
       "not UTF-8 text (line 1); a list saved by an older Excel is GBK: save it again as \"CSV "
       "UTF-8\""},
      {"a wrong header", "代码,名称,地市,区县\n1,甲,乙,丙\n",
       "line 1: the header must be 学校代码,学校名称,地市,区县 with 别名 optionally after"},
      {"a quote left open", "学校代码,学校名称,地市,区县\n1,\"甲,乙,丙\n",
       "line 2: a quoted field is not closed"},
      {"empty", "", "the file is empty: it needs the header 学校代码,学校名称,地市,区县"},
  };
  for (const Case& c : cases) {
    SchoolListFile file = readSchoolList(c.bytes);
    ASSERT_TRUE(file.unreadable.has_value()) << c.what;
    EXPECT_EQ(*file.unreadable, c.says) << c.what;
    EXPECT_EQ(file.unreadable->find('\n'), std::string::npos) << c.what;
  }
}

TEST(SchoolListCsv, RowsOfTheWrongWidthAreRefusedByLine) {
  SchoolListFile file =
      readSchoolList("学校代码,学校名称,地市,区县\n1,甲,乙,丙\n2,丁,戊\n3,己,庚,辛,壬\n");
  ASSERT_FALSE(file.unreadable.has_value());
  ASSERT_EQ(file.refusals.size(), 2u);
  EXPECT_EQ(file.refusals[0].line, 3);
  EXPECT_EQ(file.refusals[0].reason, "3 fields where the header has 4");
  EXPECT_EQ(file.refusals[1].line, 4);
  EXPECT_EQ(file.schools.size(), 1u);
}

// A field containing a quote or a comma is quoted, with inner quotes doubled. Aliases are joined
// with bars into one field, and the line value 0 is not written. Writing what was read back must
// give identical text.
TEST(SchoolListCsv, WrittenListReadsBackTheSame) {
  std::vector<ListedSchool> schools = {
      {"3301", "杭州\"一中\"", "杭州市", "上城区", {"杭一中", "一中, 杭州"}, 0},
      {"3302", "西湖小学", "杭州市", "西湖区", {}, 0},
  };
  std::string text = writeSchoolList(schools);
  EXPECT_EQ(text, std::string(kBom) +
                      "学校代码,学校名称,地市,区县,别名\r\n"
                      "3301,\"杭州\"\"一中\"\"\",杭州市,上城区,\"杭一中|一中, 杭州\"\r\n"
                      "3302,西湖小学,杭州市,西湖区,\r\n");
  SchoolListFile back = readSchoolList(text);
  ASSERT_EQ(back.schools.size(), 2u);
  EXPECT_EQ(back.schools[0].name, schools[0].name);
  EXPECT_EQ(back.schools[0].aliases, schools[0].aliases);
  EXPECT_EQ(writeSchoolList(back.schools), text);
  // Without aliases the column is left out, as in a file that had none.
  EXPECT_EQ(writeSchoolList({schools[1]}),
            std::string(kBom) + "学校代码,学校名称,地市,区县\r\n3302,西湖小学,杭州市,西湖区\r\n");
}

}  // namespace
}  // namespace netcheck::testing
