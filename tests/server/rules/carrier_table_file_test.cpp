/*
 * Loads carrier tables from real files in a per-test temporary directory. Checks that load()
 * prefixes every error, whether from parsing or from opening, with the path exactly as it was
 * given.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "rules/carrier_table.h"

namespace netcheck::testing {
namespace {

using server::CarrierTable;

class CarrierTableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name keeps concurrent runs and the two tests from sharing a
    // directory; TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() /
           ("netcheck-carriers-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // Binary mode writes the bytes as given, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(CarrierTableFileTest, LoadsAFile) {
  std::string path = write("carriers.csv", "1.0.0.0/8,电信\n240e::/20,电信\n");
  auto result = CarrierTable::load(path);
  ASSERT_TRUE(std::holds_alternative<CarrierTable>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<CarrierTable>(result).lookup("240e:1::1"), "电信");
}

TEST_F(CarrierTableFileTest, ErrorsNameThePathAsGiven) {
  std::string path = write("bad.csv", "1.0.0.0/8,电信\n1.0.0.0/8,联通\n");
  auto bad = CarrierTable::load(path);
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad),
            path + ":2: prefix 1.0.0.0/8 already given on line 1 as 电信, here as 联通");

  std::string missing = (dir_ / "missing.csv").string();
  auto absent = CarrierTable::load(missing);
  ASSERT_TRUE(std::holds_alternative<std::string>(absent));
  EXPECT_EQ(std::get<std::string>(absent), missing + ": No such file or directory");

  // A directory is refused by name rather than read as an empty table.
  auto directory = CarrierTable::load(dir_.string());
  ASSERT_TRUE(std::holds_alternative<std::string>(directory));
  EXPECT_EQ(std::get<std::string>(directory), dir_.string() + ": Is a directory");
}

}  // namespace
}  // namespace netcheck::testing
