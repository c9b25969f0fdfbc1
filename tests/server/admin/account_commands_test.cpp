// list-admins, remove-admin, list-tokens and revoke-token as the operator
// runs them: the built binary against a real SQLite file and a real
// PostgreSQL server started for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "admin/credentials.h"
#include "postgres_server.h"
#include "process.h"
#include "store/record_store.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;

class AccountCommandsTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (PostgresServer::available(&why)) postgres_ = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server::initCredentials());
    if (GetParam() == "postgresql") {
      if (postgres_ == nullptr) GTEST_SKIP() << "PostgreSQL 15 is not available here";
      ASSERT_TRUE(postgres_->running()) << postgres_->error();
      std::string name = "accounts" + std::to_string(++databases_);
      ASSERT_TRUE(postgres_->createDatabase(name)) << postgres_->error();
      database_ = postgres_->url(name);
      return;
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("netcheck-account-commands-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    database_ = "sqlite:" + (dir_ / "records.db").string();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  ProcessResult run(std::vector<std::string> words, const std::optional<std::string>& input) {
    words.insert(words.begin(), NETCHECK_SERVER_BINARY);
    words.push_back("--database");
    words.push_back(database_);
    return runProcess(words, input, 60s);
  }

  std::unique_ptr<server::RecordStore> openDatabase() {
    std::string why;
    auto store = server::openStore(database_, why);
    EXPECT_NE(store, nullptr) << why;
    return store;
  }

  static PostgresServer* postgres_;
  static int databases_;
  std::filesystem::path dir_;
  std::string database_;
};

PostgresServer* AccountCommandsTest::postgres_ = nullptr;
int AccountCommandsTest::databases_ = 0;

TEST_P(AccountCommandsTest, RemoveAdminEndsTheirSessionsAtOnce) {
  ASSERT_EQ(run({"add-admin", "alice", "--create"}, "alice's secret\n").exitCode, 0);
  ASSERT_EQ(run({"add-admin", "bob"}, "bob's secret\n").exitCode, 0);
  std::int64_t later = std::time(nullptr) + 3600;
  {
    auto store = openDatabase();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->createSession("alice-1", {"alice", "c1", later}));
    ASSERT_TRUE(store->createSession("alice-2", {"alice", "c2", later}));
    ASSERT_TRUE(store->createSession("bob-1", {"bob", "c3", later}));
    store->close();
  }
  ProcessResult listed = run({"list-admins"}, std::nullopt);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "name\topen sessions\tscope\nalice\t2\t全省\nbob\t1\t全省\n");

  ProcessResult removed = run({"remove-admin", "alice"}, std::nullopt);
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "netcheck-server: remove-admin: alice removed, 2 sessions ended\n");
  {
    auto store = openDatabase();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->session("alice-1").has_value());
    EXPECT_FALSE(store->session("alice-2").has_value());
    EXPECT_FALSE(store->adminPasswordHash("alice").has_value());
    EXPECT_TRUE(store->session("bob-1").has_value());
    store->close();
  }
  EXPECT_EQ(run({"list-admins"}, std::nullopt).out, "name\topen sessions\tscope\nbob\t1\t全省\n");

  ProcessResult again = run({"remove-admin", "alice"}, std::nullopt);
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(again.err, "netcheck-server: remove-admin: no administrator alice\n");
}

TEST_P(AccountCommandsTest, ListTokensShowsNoSecretAndRevokeTokenDeletes) {
  ASSERT_EQ(run({"add-admin", "ops", "--create"}, "a long enough secret\n").exitCode, 0);
  EXPECT_EQ(run({"list-tokens"}, std::nullopt).out, "id\tname\tcreated\tlast used\tscope\n");
  ProcessResult added = run({"add-token", "exporter"}, std::nullopt);
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::string token = added.out.substr(0, added.out.size() - 1);
  auto id = server::apiTokenId(token);
  ASSERT_TRUE(id.has_value());
  std::string secret = token.substr(id->size() + 1);

  ProcessResult listed = run({"list-tokens"}, std::nullopt);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out.find(secret), std::string::npos);
  // "ID\texporter\t2026-12-17T05:33:01Z\tnever\t全省"
  std::string row = listed.out.substr(listed.out.find('\n') + 1);
  EXPECT_EQ(row.rfind(*id + "\texporter\t20", 0), 0u) << listed.out;
  EXPECT_NE(row.find("Z\tnever\t全省\n"), std::string::npos) << listed.out;

  {
    auto store = openDatabase();
    ASSERT_NE(store, nullptr);
    store->noteApiTokenUse(*id, 1797485581);
    store->noteApiTokenUse(*id, 1797485600);  // within the minute: not written
    store->close();
  }
  listed = run({"list-tokens"}, std::nullopt);
  EXPECT_NE(listed.out.find("\t2026-12-17T05:33:01Z\t全省\n"), std::string::npos) << listed.out;

  ProcessResult revoked = run({"revoke-token", *id}, std::nullopt);
  ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
  EXPECT_EQ(revoked.err, "netcheck-server: revoke-token: " + *id + " revoked\n");
  {
    auto store = openDatabase();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->apiToken(*id).has_value());
    store->close();
  }
  EXPECT_EQ(run({"list-tokens"}, std::nullopt).out, "id\tname\tcreated\tlast used\tscope\n");
  ProcessResult again = run({"revoke-token", *id}, std::nullopt);
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(again.err, "netcheck-server: revoke-token: no API token with id " + *id + "\n");
}

// Runs SQL of the test's own on the database at `url`.
void executeSql(const std::string& url, const std::string& sql) {
  if (url.rfind("sqlite:", 0) == 0) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return;
  }
  PGconn* connection = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
  PGresult* result = PQexec(connection, sql.c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
  PQclear(result);
  PQfinish(connection);
}

TEST_P(AccountCommandsTest, AScopeMustNameARegionOfTheImportedList) {
  // Before any list: taken, with a warning that it sees nothing yet.
  ProcessResult early = run({"add-admin", "hz", "--scope", "杭州市", "--create"}, "a long enough secret\n");
  ASSERT_EQ(early.exitCode, 0) << early.err;
  EXPECT_EQ(early.err,
            "netcheck-server: add-admin: warning: no list of schools is imported yet; 杭州市 sees "
            "nothing until the list names it\n"
            "netcheck-server: add-admin: password of hz stored; sees only 杭州市\n");
  executeSql(database_,
             "INSERT INTO schools (school_key, school, records, last_seen, code, city, district,"
             " listed) VALUES ('西湖一中', '西湖一中', 0, 0, '3301000001', '杭州市', '西湖区', 1)");

  struct Case {
    std::vector<std::string> words;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"add-admin", "xh", "--scope", " 杭州市 / 西湖区 "}, 0,
       "netcheck-server: add-admin: password of xh stored; sees only 杭州市/西湖区\n"},
      {{"add-admin", "nb", "--scope", "宁波市"}, 2,
       "netcheck-server: add-admin: --scope 宁波市: the imported list has no such city; schools "
       "export shows the list's names\n"},
      {{"add-admin", "sc", "--scope", "杭州市/上城区"}, 2,
       "netcheck-server: add-admin: --scope 杭州市/上城区: the imported list has no such district "
       "of that city; schools export shows the list's names\n"},
      {{"add-admin", "odd", "--scope", "杭州市/西湖区/x"}, 2,
       "netcheck-server: add-admin: --scope 杭州市/西湖区/x: a scope is a city or CITY/DISTRICT, "
       "with one slash at most\n"},
      {{"add-admin", "odd", "--scope", "杭州市/"}, 2,
       "netcheck-server: add-admin: --scope 杭州市/: a scope's city and district must not be "
       "empty\n"},
      // A new password keeps what the account sees, unless --scope says otherwise.
      {{"add-admin", "hz", "--replace"}, 0,
       "netcheck-server: add-admin: password of hz replaced; sees only 杭州市\n"},
      {{"add-token", "nb-export", "--scope", "宁波市"}, 2,
       "netcheck-server: add-token: --scope 宁波市: the imported list has no such city; schools "
       "export shows the list's names\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1] + " " + c.words.back());
    ProcessResult result = run(c.words, std::string("a long enough secret\n"));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(run({"list-admins"}, std::nullopt).out,
            "name\topen sessions\tscope\nhz\t0\t杭州市\nxh\t0\t杭州市/西湖区\n");
  ProcessResult widened =
      run({"add-admin", "hz", "--replace", "--scope", "全省"}, std::string("a long enough secret\n"));
  EXPECT_EQ(widened.err, "netcheck-server: add-admin: password of hz replaced\n");
  EXPECT_EQ(run({"list-admins"}, std::nullopt).out,
            "name\topen sessions\tscope\nhz\t0\t全省\nxh\t0\t杭州市/西湖区\n");

  ProcessResult token = run({"add-token", "xh-export", "--scope", "杭州市/西湖区"}, std::nullopt);
  ASSERT_EQ(token.exitCode, 0) << token.err;
  ProcessResult tokens = run({"list-tokens"}, std::nullopt);
  EXPECT_NE(tokens.out.find("\txh-export\t"), std::string::npos) << tokens.out;
  EXPECT_NE(tokens.out.find("\tnever\t杭州市/西湖区\n"), std::string::npos) << tokens.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountCommandsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Every account command, given no --database or a SQLite file that is not
// there, refuses with one line naming the file and makes no file: an account
// stored there would be read by no server.
TEST(AccountCommandsMissingDatabaseTest, NoCommandButServeMakesADatabase) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("netcheck-no-database-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string missing = (dir / "elsewhere.db").string();
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {{"add-admin", "ops"}, "a long enough secret\n"},
      {{"add-admin", "ops", "--replace"}, "a long enough secret\n"},
      {{"add-token", "exporter"}, std::nullopt},
      {{"list-admins"}, std::nullopt},
      {{"remove-admin", "ops"}, std::nullopt},
      {{"list-tokens"}, std::nullopt},
      {{"revoke-token", "abc"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Without --database, in a folder with no database: the default file.
    std::vector<std::string> words{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(),
                                   NETCHECK_SERVER_BINARY};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ProcessResult byDefault = runProcess(words, c.input, 60s);
    EXPECT_EQ(byDefault.exitCode, 2) << c.words[0];
    EXPECT_EQ(byDefault.out, "") << c.words[0];
    EXPECT_EQ(byDefault.err, "netcheck-server: " + c.words[0] +
                                 ": no database file netcheck-records.db (serve makes it; "
                                 "--create makes an empty one)\n");

    words = c.words;
    words.insert(words.begin(), NETCHECK_SERVER_BINARY);
    words.push_back("--database=sqlite:" + missing);
    ProcessResult named = runProcess(words, c.input, 60s);
    EXPECT_EQ(named.exitCode, 2) << c.words[0];
    EXPECT_EQ(named.err, "netcheck-server: " + c.words[0] + ": no database file " + missing +
                             " (serve makes it; --create makes an empty one)\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // --create makes it, and the others then find it.
  ProcessResult created =
      runProcess({NETCHECK_SERVER_BINARY, "add-admin", "ops", "--create", "--database",
                  "sqlite:" + missing},
                 std::string("a long enough secret\n"), 60s);
  EXPECT_EQ(created.exitCode, 0) << created.err;
  ProcessResult listed = runProcess(
      {NETCHECK_SERVER_BINARY, "list-admins", "--database", "sqlite:" + missing}, std::nullopt, 60s);
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "name\topen sessions\tscope\nops\t0\t全省\n");
  std::filesystem::remove_all(dir);
}

TEST(AccountCommandsHelpTest, HelpAndBadUse) {
  for (const char* command : {"list-admins", "remove-admin", "list-tokens", "revoke-token"}) {
    ProcessResult help = runProcess({NETCHECK_SERVER_BINARY, command, "--help"}, std::nullopt, 60s);
    EXPECT_EQ(help.exitCode, 0) << command;
    EXPECT_EQ(help.out.rfind(std::string("usage: netcheck-server ") + command, 0), 0u) << help.out;
  }
  ProcessResult extra =
      runProcess({NETCHECK_SERVER_BINARY, "list-admins", "alice"}, std::nullopt, 60s);
  EXPECT_EQ(extra.exitCode, 2);
  EXPECT_EQ(extra.err, "netcheck-server: list-admins: takes no NAME\n");
  ProcessResult none = runProcess({NETCHECK_SERVER_BINARY, "revoke-token"}, std::nullopt, 60s);
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("give exactly one NAME"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace netcheck::testing
