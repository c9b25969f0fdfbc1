// add-admin and add-token as the operator runs them: the built binary, a
// real SQLite file, the password on standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "admin/credentials.h"
#include "process.h"
#include "store/record_store.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;

class AdminCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server::initCredentials());
    dir_ = std::filesystem::temp_directory_path() /
           ("netcheck-admin-commands-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    database_ = "sqlite:" + (dir_ / "records.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessResult run(std::vector<std::string> words, const std::optional<std::string>& input) {
    words.insert(words.begin(), NETCHECK_SERVER_BINARY);
    return runProcess(words, input, 60s);
  }

  std::unique_ptr<server::RecordStore> openDatabase() {
    std::string why;
    auto store = server::openStore(database_, why);
    EXPECT_NE(store, nullptr) << why;
    return store;
  }

  std::filesystem::path dir_;
  std::string database_;
};

TEST_F(AdminCommandsTest, AddAdminStoresAnArgon2idHashAndReplacesItOnlyWhenAsked) {
  ProcessResult first =
      run({"add-admin", "ops", "--database", database_, "--create"}, "first secret\n");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "netcheck-server: add-admin: password of ops stored\n");
  {
    auto store = openDatabase();
    ASSERT_NE(store, nullptr);
    auto hash = store->adminPasswordHash("ops");
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
    EXPECT_EQ(hash->find("first secret"), std::string::npos);
    EXPECT_TRUE(server::verifyPassword(*hash, "first secret"));
    store->close();
  }
  // The same name again is refused before a password is asked for, and the
  // old password stays.
  ProcessResult plain = run({"add-admin", "ops", "--database", database_}, "second secret\n");
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_EQ(plain.err,
            "netcheck-server: add-admin: administrator ops exists; --replace gives them the new "
            "password\n");
  {
    auto store = openDatabase();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(server::verifyPassword(*store->adminPasswordHash("ops"), "first secret"));
    store->close();
  }
  // With --replace it changes; a CRLF line end is not part of the password.
  ProcessResult second =
      run({"add-admin", "ops", "--replace", "--database=" + database_}, "second secret\r\n");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "netcheck-server: add-admin: password of ops replaced\n");
  auto store = openDatabase();
  ASSERT_NE(store, nullptr);
  auto hash = store->adminPasswordHash("ops");
  ASSERT_TRUE(hash.has_value());
  EXPECT_FALSE(server::verifyPassword(*hash, "first secret"));
  EXPECT_TRUE(server::verifyPassword(*hash, "second secret"));
  store->close();
}

TEST_F(AdminCommandsTest, AddTokenPrintsATokenOnceAndStoresOnlyItsHash) {
  ProcessResult result =
      run({"add-token", "reports", "--database", database_, "--create"}, std::nullopt);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_FALSE(result.out.empty());
  ASSERT_EQ(result.out.back(), '\n');
  std::string token = result.out.substr(0, result.out.size() - 1);
  auto id = server::apiTokenId(token);
  ASSERT_TRUE(id.has_value()) << token;
  auto store = openDatabase();
  ASSERT_NE(store, nullptr);
  auto stored = store->apiToken(*id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "reports");
  EXPECT_EQ(stored->hash.find(token.substr(id->size() + 1)), std::string::npos);
  EXPECT_TRUE(server::verifyApiToken(token, *stored));
  store->close();
  // A name in use is refused: list-tokens could not tell the two apart.
  ProcessResult same = run({"add-token", "reports", "--database", database_}, std::nullopt);
  EXPECT_EQ(same.exitCode, 2);
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err, "netcheck-server: add-token: a token named reports exists (id " + *id +
                          "); revoke-token it first or choose another NAME\n");
  // Each run makes a different token.
  ProcessResult again = run({"add-token", "exports", "--database", database_}, std::nullopt);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out, result.out);
}

TEST_F(AdminCommandsTest, BadUseExitsTwoWithOneLine) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> input;
    std::string says;
  };
  {
    auto store = openDatabase();  // the server has made the database
    ASSERT_NE(store, nullptr);
    store->close();
  }
  const Case cases[] = {
      {{"add-admin", "ops", "--database", "DB"}, "\n", "at least 10 characters"},
      {{"add-admin", "ops", "--database", "DB"}, "nine char\n", "at least 10 characters"},
      // characters, not bytes: nine of them are 27 bytes
      {{"add-admin", "ops", "--database", "DB"}, "一二三四五六七八九\n", "at least 10 characters"},
      {{"add-admin", "ops", "--database", "DB"}, std::nullopt, "no password"},
      {{"add-admin", "--database", "DB"}, "pw\n", "NAME"},
      {{"add-admin", "a", "b", "--database", "DB"}, "pw\n", "NAME"},
      {{"add-admin", "ops", "--databse", "DB"}, "pw\n", "unknown option --databse"},
      {{"add-admin", "ops", "--database"}, "pw\n", "needs a value"},
      {{"add-admin", "ops", "--database", "mysql://x"}, "pw\n", ""},
      {{"add-admin", "ops", "--database", "sqlite:/nonexistent-dir/x/y.db"},
       "long enough pw\n",
       "no database file /nonexistent-dir/x/y.db"},
      {{"add-admin", "ops", "--database", "sqlite:/nonexistent-dir/x/y.db", "--create"},
       "long enough pw\n",
       "/nonexistent-dir/x/y.db"},
      {{"add-token", "--database", "DB"}, std::nullopt, "NAME"},
      {{"add-token", "ops", "--database", "sqlite:/nonexistent-dir/x/y.db"}, std::nullopt,
       "no database file"},
      {{"add-token", "ops", "--replace", "--database", "DB"}, std::nullopt,
       "unknown option --replace"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    for (auto& word : words) {
      if (word == "DB") word = database_;
    }
    SCOPED_TRACE(words[0] + " " + (words.size() > 1 ? words[1] : ""));
    ProcessResult result = run(words, c.input);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(result.err.rfind("netcheck-server: " + words[0] + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
}

TEST_F(AdminCommandsTest, HelpAndVersion) {
  for (const char* command : {"add-admin", "add-token"}) {
    ProcessResult help = run({command, "--help"}, std::nullopt);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find(std::string("usage: netcheck-server ") + command), std::string::npos);
    ProcessResult version = run({command, "--version"}, std::nullopt);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("netcheck-server ", 0), 0u);
  }
}

}  // namespace
}  // namespace netcheck::testing
