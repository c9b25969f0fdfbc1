#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sample_records.h"
#include "store/migrations/migrations.h"
#include "store/record_store.h"
#include "store/sqlite_checkpointer.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/netcheck-sqlite-XXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One value of a PRAGMA, read through a connection of the test's own.
std::string pragma(const std::string& file, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string value;
  sqlite3_stmt* statement = nullptr;
  std::string sql = "PRAGMA " + name;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// A writer killed with SIGKILL mid-stream loses no record it acknowledged.
TEST(SqliteStoreTest, EveryAcknowledgedRecordSurvivesKillNine) {
  TempDir dir;
  std::string file = dir.path() + "/records.db";
  std::string url = "sqlite:" + file;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = SQLITE_STORE_CHILD;
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  // Read acknowledgements until enough have come, then kill the writer in
  // the middle of its stream.
  std::string acknowledged;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto lines = [&] { return std::count(acknowledged.begin(), acknowledged.end(), '\n'); };
  while (lines() < 1500 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    acknowledged.append(buffer, static_cast<std::size_t>(n));
  }
  // The log has been copied into the file (and started over) meanwhile, so
  // the kill falls among checkpoints.
  std::error_code ignored;
  EXPECT_GT(std::filesystem::file_size(file, ignored), 1u << 20);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended early";
  // What it wrote before it died was acknowledged too.
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    acknowledged.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  ASSERT_GE(lines(), 1500);

  std::map<std::int64_t, int> expected;
  std::istringstream reader(acknowledged);
  std::int64_t id;
  int n;
  while (reader >> id >> n) expected[id] = n;
  ASSERT_EQ(static_cast<long>(expected.size()), lines());

  EXPECT_EQ(pragma(file, "journal_mode"), "wal");
  std::string why;
  std::unique_ptr<server::RecordStore> store = server::openStore(url, why);
  ASSERT_NE(store, nullptr) << why;
  int missing = 0;
  for (const auto& [storedId, number] : expected) {
    std::optional<server::StoredRecord> record = store->record(storedId);
    if (!record) {
      ++missing;
      continue;
    }
    server::RecordToStore sent = sampleRecord(number);
    EXPECT_EQ(record->data.School, sent.data.School);
    EXPECT_EQ(record->data.InterfacesInfo, sent.data.InterfacesInfo);
  }
  EXPECT_EQ(missing, 0) << "of " << expected.size() << " acknowledged";
}

// Stores `count` sample records from `first` on, at most 64 waiting at a
// time, as many clients would; while they go, `whileWaiting` is called now
// and then. The number acknowledged.
int storeMany(server::RecordStore& store, int first, int count,
              const std::function<void()>& whileWaiting) {
  std::mutex mutex;
  std::condition_variable answered;
  int inFlight = 0;
  int acknowledged = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::unique_lock lock(mutex);
  for (int n = first; n < first + count || inFlight > 0;) {
    if (n < first + count && inFlight < 64) {
      ++inFlight;
      lock.unlock();
      store.storeRecord(sampleRecord(n++), [&](std::optional<std::int64_t> id) {
        std::lock_guard done(mutex);
        --inFlight;
        if (id) ++acknowledged;
        answered.notify_one();
      });
      lock.lock();
      continue;
    }
    answered.wait_for(lock, std::chrono::milliseconds(5));
    lock.unlock();
    whileWaiting();
    lock.lock();
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  return acknowledged;
}

// The store's checkpoints keep its log bounded under a steady stream of
// records, and a reader that holds an old snapshot (which no checkpoint may
// copy past) never makes the writer wait: once it is gone, the log is
// bounded again.
TEST(SqliteStoreTest, TheLogStaysBoundedAndAReaderNeverHoldsUpTheWriter) {
  TempDir dir;
  std::string file = dir.path() + "/records.db";
  std::string why;
  std::unique_ptr<server::RecordStore> store = server::openStore("sqlite:" + file, why);
  ASSERT_NE(store, nullptr) << why;
  std::uintmax_t longest = 0;
  auto logSize = [&] {
    std::error_code ignored;
    std::uintmax_t size = std::filesystem::file_size(file + "-wal", ignored);
    return ignored ? 0 : size;
  };
  auto noteLog = [&] { longest = std::max(longest, logSize()); };
  // Past the cap the writer waits for the checkpoint thread and then
  // checkpoints after every commit; the log may still pass the cap by the
  // batches committed meanwhile, a few of 64 records of a few pages each.
  // A frame is a page and its header.
  const std::uintmax_t slack = 1000 * (4096 + 24);
  const std::uintmax_t bound = server::SqliteCheckpointer::kCapPages * (4096 + 24) + slack;

  ASSERT_EQ(storeMany(*store, 0, 6000, noteLog), 6000);
  EXPECT_LE(longest, bound);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(storeMany(*store, 6000, 2000, [] {}), 2000);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  // The log may have grown behind the reader; it starts over and overwrites
  // itself from there instead of growing further.
  std::uintmax_t behindReader = logSize();
  longest = 0;
  ASSERT_EQ(storeMany(*store, 8000, 6000, noteLog), 6000);
  EXPECT_LE(longest, std::max(behindReader + slack, bound));
  EXPECT_EQ(allRecords(*store).size(), 14000u);
}

// A sync that fails once (the kernel's EIO, injected) may have lost pages
// that no later sync brings back: nothing is acknowledged after it, the
// store says it is failing and stays so while it runs (its recovery
// attempts find it failing), and it serves again once opened anew. Both
// syncs: the log's before an answer, the database file's after a
// checkpoint.
TEST(SqliteStoreTest, NoRecordIsAcknowledgedAfterAFailedSync) {
  for (const char* failing : {"log", "database"}) {
    SCOPED_TRACE(failing);
    TempDir dir;
    const std::string url = "sqlite:" + dir.path() + "/records.db";
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable checked;
    std::vector<bool> checksAfter;  // the writer's checks after the failure
    auto faults = std::make_shared<server::StoreFaults>();
    faults->failSync = [&, failing](std::string_view file) {
      return file == failing && !failed.exchange(true);
    };
    faults->afterCheck = [&](bool answered) {
      std::lock_guard lock(mutex);
      if (!failed) return;
      checksAfter.push_back(answered);
      checked.notify_all();
    };
    server::StoreOptions options;
    options.faults = faults;
    std::string why;
    std::unique_ptr<server::RecordStore> store = server::openStore(url, options, why);
    ASSERT_NE(store, nullptr) << why;

    // Rounds of 64 records at once (enough for checkpoints) until three
    // rounds after the failure; a round sent after it is refused whole.
    int acknowledgedBefore = 0;
    int roundsAfter = 0;
    for (int round = 0; round < 400 && roundsAfter < 3; ++round) {
      bool after = failed.load();
      int acknowledged = storeMany(*store, 1 + 64 * round, 64, [] {});
      if (after) {
        EXPECT_EQ(acknowledged, 0) << "round " << round;
        ++roundsAfter;
      } else {
        acknowledgedBefore += acknowledged;
      }
    }
    ASSERT_TRUE(failed.load()) << "the sync was never made";
    EXPECT_FALSE(store->healthy());
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(checked.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return checksAfter.size() >= 2; }));
      for (bool answered : checksAfter) EXPECT_FALSE(answered);
    }
    EXPECT_FALSE(storeAndWait(*store, sampleRecord(100000)).has_value());
    EXPECT_FALSE(store->healthy());

    store.reset();
    store = server::openStore(url, why);
    ASSERT_NE(store, nullptr) << why;
    EXPECT_TRUE(store->healthy());
    EXPECT_GE(static_cast<int>(allRecords(*store).size()), acknowledgedBefore);
    EXPECT_TRUE(storeAndWait(*store, sampleRecord(100001)).has_value());
  }
}

// The files this process has open whose name ends in "-wal".
std::vector<std::string> openLogs() {
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    std::string name = target.string();
    if (!error && name.size() > 4 && name.ends_with("-wal")) logs.push_back(name);
  }
  return logs;
}

// A database reached through a symbolic link: SQLite keeps its log beside
// the file the link leads to, and that log is the one synced before a
// record is acknowledged (not a missing or stale file beside the link).
TEST(SqliteStoreTest, TheLogSyncedIsSqlitesOwnThroughASymlink) {
  struct Case {
    const char* name;
    const char* configured;  // the path given, inside the test's folder
    bool staleLogBesideLink;
  };
  const Case cases[] = {
      {"linked file", "link.db", false},
      {"linked file, a stale log beside the link", "link.db", true},
      {"linked folder", "linked/records.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.path() + "/real");
    std::filesystem::create_symlink("real/records.db", dir.path() + "/link.db");
    std::filesystem::create_directory_symlink("real", dir.path() + "/linked");
    if (c.staleLogBesideLink) std::ofstream(dir.path() + "/link.db-wal");
    const std::string realLog =
        std::filesystem::canonical(dir.path() + "/real").string() + "/records.db-wal";
    std::string why;
    std::unique_ptr<server::RecordStore> store =
        server::openStore("sqlite:" + dir.path() + "/" + c.configured, why);
    ASSERT_NE(store, nullptr) << why;
    EXPECT_TRUE(storeAndWait(*store, sampleRecord(1)).has_value());
    EXPECT_TRUE(store->healthy());
    std::vector<std::string> logs = openLogs();
    // SQLite's descriptor and the sync's, both on the real log.
    EXPECT_GE(logs.size(), 2u);
    for (const std::string& log : logs) EXPECT_EQ(log, realLog);
    EXPECT_EQ(store->records({}).size(), 1u);
  }
}

TEST(SqliteStoreTest, BadDatabasesAreRefusedWithOneLine) {
  TempDir dir;
  std::string garbage = dir.path() + "/garbage.db";
  std::ofstream(garbage) << std::string(8192, 'x');
  std::string newer = dir.path() + "/newer.db";
  {
    std::string why;
    ASSERT_NE(server::openStore("sqlite:" + newer, why), nullptr) << why;
    sqlite3* db = nullptr;
    sqlite3_open(newer.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  struct Case {
    std::string url;
    std::string expected;  // a part of the message
  };
  const Case cases[] = {
      {"sqlite:", "needs a file name"},
      {"sqlite:" + dir.path() + "/no/such/dir/records.db", "unable to open database file"},
      {"sqlite:" + garbage, "file is not a database"},
      {"sqlite:" + newer, "schema version 99, newer than this program's " +
                               std::to_string(server::sqliteMigrations().size())},
      {"mysql://localhost/records", "expected sqlite:PATH or postgresql://"},
      {"records.db", "expected sqlite:PATH or postgresql://"},
      {"postgresql://someone:s3cret-pw@127.0.0.1:1/netcheck", "Connection refused"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(server::openStore(c.url, why), nullptr) << c.url;
    EXPECT_NE(why.find(c.expected), std::string::npos) << c.url << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cret-pw"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace netcheck::testing
