// schools import and export as the operator runs them: the built binary, a
// real SQLite file the test made as serve makes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "store/record_store.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;

// Every export asserted below starts with these three bytes, even after importing a file that
// lacked them.
constexpr const char* kBom = "\xEF\xBB\xBF";
// This list has the optional 别名 column, CRLF line ends and a quoted name that contains a comma.
// Export must give these exact bytes back, so the round trip is compared byte for byte.
const std::string kList = std::string(kBom) +
                          "学校代码,学校名称,地市,区县,别名\r\n"
                          "3301000001,杭州市第一中学,杭州市,上城区,杭一中|杭州一中\r\n"
                          "3301000002,\"杭州市西湖小学, 北校区\",杭州市,西湖区,\r\n"
                          "3302000001,宁波市实验学校,宁波市,海曙区,宁波实验\r\n";

class SchoolListCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries both the process id and the test name, so parallel runs and
    // separate tests never share a database. remove_all first clears anything left by an earlier
    // crashed run.
    dir_ = std::filesystem::temp_directory_path() /
           ("netcheck-school-list-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    database_ = "sqlite:" + (dir_ / "records.db").string();
    std::string why;
    // Opening the store once creates the database file and its schema before any command runs. The
    // store is closed right away, because the tests only need the file to exist.
    auto store = server::openStore(database_, why);
    ASSERT_NE(store, nullptr) << why;
    store->close();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode lets the BOM and CRLF bytes reach the file unchanged. Writing again to the same
  // name replaces the file.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every command gets the fixture's --database argument appended, so all runs in a test share one
  // store. Each run is bounded by a 60-second limit.
  ProcessResult run(std::vector<std::string> words) {
    words.insert(words.begin(), NETCHECK_SERVER_BINARY);
    words.push_back("--database");
    words.push_back(database_);
    return runProcess(words, std::nullopt, 60s);
  }

  std::filesystem::path dir_;
  std::string database_;
};

// A dry run prints each row to stdout as a tab-separated "added" line and puts its count on
// stderr. An export right after it shows only the header, which proves nothing was stored. A real
// import prints nothing on stdout and one summary line on stderr.
TEST_F(SchoolListCommandTest, ImportThenExportGivesTheFileBack) {
  std::string file = write("list.csv", kList);
  ProcessResult dry = run({"schools", "import", file, "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "added\t3301000001\t杭州市第一中学\t杭州市\t上城区\n"
            "added\t3301000002\t杭州市西湖小学, 北校区\t杭州市\t西湖区\n"
            "added\t3302000001\t宁波市实验学校\t宁波市\t海曙区\n");
  EXPECT_NE(dry.err.find("would be 3 added"), std::string::npos) << dry.err;
  ProcessResult empty = run({"schools", "export"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, std::string(kBom) + "学校代码,学校名称,地市,区县\r\n")
      << "a dry run writes nothing";

  ProcessResult imported = run({"schools", "import", file});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(imported.out, "");
  EXPECT_EQ(imported.err, "netcheck-server: schools import: " + file +
                              ": 3 added, 0 changed, 0 unchanged, 0 left out (不在名录), 0 removed;"
                              " 0 typed names joined their school\n");
  std::string exported = (dir_ / "exported.csv").string();
  ProcessResult out = run({"schools", "export", exported});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(read(exported), kList);

  // The same list without the byte order mark, one school left out.
  std::string shorter = kList.substr(3);
  // Erasing from the third code to the end drops that school's whole line, including its CRLF, and
  // leaves two complete rows.
  shorter.erase(shorter.find("3302000001"));
  // A school missing from the file is only reported as "left". It is deleted only with
  // --remove-missing, and the export afterwards equals BOM plus the shorter list.
  ProcessResult second = run({"schools", "import", write("shorter.csv", shorter), "--dry-run"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "left\t3302000001\t宁波市实验学校\t宁波市\t海曙区\n");
  ProcessResult removed =
      run({"schools", "import", write("shorter.csv", shorter), "--remove-missing"});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_NE(removed.err.find("1 removed"), std::string::npos) << removed.err;
  EXPECT_EQ(run({"schools", "export"}).out, std::string(kBom) + shorter);
}

// Each bad file must exit with code 2 and report all of its faults, not just the first. It must
// also leave the store empty.
TEST_F(SchoolListCommandTest, BadFilesAreRefusedWithEveryFaultAndNothingWritten) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {"GBK",
       "\xD1\xA7\xD0\xA3\xB4\xFA\xC2\xEB,\xD1\xA7\xD0\xA3\xC3\xFB\xB3\xC6,\xB5\xD8\xCA\xD0,"
       "\xC7\xF8\xCF\xD8\r\n",
       "netcheck-server: schools import: {file}: not UTF-8 text (line 1); a list saved by an "
       "older Excel is GBK: save it again as \"CSV UTF-8\"\n"},
      {"bad rows",
       "学校代码,学校名称,地市,区县,别名\n"
       "1,甲学校,杭州市,上城区,\n"
       ",乙学校,杭州市,上城区,\n"
       "3,,杭州市,上城区,\n"
       "1,丁学校,杭州市,上城区,\n"
       "5,戊学校,杭州市,上城区,甲学校\n"
       "6,己学校,杭州市\n",
       "netcheck-server: schools import: {file} line 3: 学校代码 is empty\n"
       "netcheck-server: schools import: {file} line 4: 学校名称 is empty\n"
       "netcheck-server: schools import: {file} line 5: 学校代码 1 is also on line 2\n"
       "netcheck-server: schools import: {file} line 6: \"甲学校\" is also a name or alias on "
       "line 2\n"
       "netcheck-server: schools import: {file} line 7: 3 fields where the header has 5\n"
       "netcheck-server: schools import: {file}: nothing was imported (5 faults)\n"},
  };
  for (const Case& c : cases) {
    std::string file = write("bad.csv", c.bytes);
    ProcessResult result = run({"schools", "import", file});
    EXPECT_EQ(result.exitCode, 2) << c.what;
    std::string err = c.err;
    // The loop replaces every "{file}" placeholder with the real path; 6 is the placeholder's
    // length.
    for (std::size_t at; (at = err.find("{file}")) != std::string::npos;) err.replace(at, 6, file);
    EXPECT_EQ(result.err, err) << c.what;
    // An export showing only the header proves that even the valid row was not written.
    EXPECT_EQ(run({"schools", "export"}).out, std::string(kBom) + "学校代码,学校名称,地市,区县\r\n")
        << c.what;
  }
}

}  // namespace
}  // namespace netcheck::testing
