#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "postgres_lock.h"
#include "postgres_server.h"
#include "previous_schema.h"
#include "sample_records.h"
#include "store/migrations/migrations.h"
#include "store/record_store.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

using server::RecordStore;
using server::SchoolSummary;
using server::StoredRecord;

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PostgresServer::available(&why)) GTEST_SKIP() << why;
    server_ = std::make_unique<PostgresServer>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  std::unique_ptr<RecordStore> open(const server::StoreOptions& options = {}) {
    std::string why;
    std::unique_ptr<RecordStore> store = server::openStore(server_->url(), options, why);
    EXPECT_NE(store, nullptr) << why;
    return store;
  }

  // How many times each school name is stored.
  std::map<std::string, int> storedPerSchool() {
    std::string rows;
    EXPECT_TRUE(server_->sql("SELECT school FROM records", &rows)) << server_->error();
    std::map<std::string, int> counts;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) ++counts[line];
    return counts;
  }

  // A role of its own that owns the database (so that settings and limits
  // can be given to it), and the URL that connects as it.
  std::string appRoleUrl() {
    EXPECT_TRUE(
        server_->sql("CREATE ROLE netcheck_app LOGIN;"
                     " ALTER DATABASE netcheck OWNER TO netcheck_app;"
                     " GRANT ALL ON SCHEMA public TO netcheck_app"))
        << server_->error();
    std::string url = server_->url();
    url.replace(url.find("postgres@"), 9, "netcheck_app@");
    return url;
  }

  std::unique_ptr<PostgresServer> server_;
};

// Two instances behind one load balancer: they start at the same moment,
// write at the same time (to the same schools), and each shows all records.
TEST_F(PostgresStoreTest, TwoInstancesMigrateAtOnceAndSeeEachOthersRecords) {
  std::unique_ptr<RecordStore> stores[2];
  std::string why[2];
  std::latch ready(2);
  std::vector<std::thread> starting;
  for (int i = 0; i < 2; ++i) {
    starting.emplace_back([&, i] {
      ready.arrive_and_wait();
      stores[i] = server::openStore(server_->url(), why[i]);
    });
  }
  for (std::thread& thread : starting) thread.join();
  ASSERT_NE(stores[0], nullptr) << why[0];
  ASSERT_NE(stores[1], nullptr) << why[1];
  std::string versions;
  ASSERT_TRUE(server_->sql("SELECT count(*), max(version) FROM schema_version", &versions));
  // Each step once, however many instances started at once.
  std::string steps = std::to_string(server::postgresMigrations().size());
  EXPECT_EQ(versions, steps + "|" + steps + "\n");

  const int kEach = 200;
  std::mutex mutex;
  std::set<std::int64_t> ids;
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        // Ten schools that both instances write to, in opposite orders.
        int school = i == 0 ? n % 10 : 9 - n % 10;
        std::optional<std::int64_t> id = storeAndWait(
            *stores[i], smallRecord("学校" + std::to_string(school), "match", "电信", {"电信"}));
        std::lock_guard lock(mutex);
        if (id) {
          ids.insert(*id);
        } else {
          ++refused;
        }
      }
    });
  }
  for (std::thread& thread : writers) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ids.size(), 2u * kEach);

  for (auto& store : stores) {
    std::set<std::int64_t> seen;
    for (const StoredRecord& record : allRecords(*store)) seen.insert(record.id);
    EXPECT_EQ(seen, ids);
    std::vector<SchoolSummary> schools = store->schools({});
    ASSERT_EQ(schools.size(), 10u);
    for (const SchoolSummary& school : schools) {
      EXPECT_EQ(school.records, 2 * kEach / 10) << school.schoolKey;
      EXPECT_EQ(school.verdicts.at("match"), 2 * kEach / 10) << school.schoolKey;
      EXPECT_EQ(school.dnsCarriers.at("电信"), 2 * kEach / 10) << school.schoolKey;
    }
  }
}

// Waits (boundedly) for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(PostgresStoreTest, ConnectionsCutByTheServerAreReplacedUnnoticed) {
  std::unique_ptr<RecordStore> store = open();
  ASSERT_TRUE(storeAndWait(*store, sampleRecord(1)).has_value());
  ASSERT_EQ(store->records({}).size(), 1u);
  ASSERT_TRUE(store->setAdminPassword("admin", "hash"));
  std::string pids;
  ASSERT_TRUE(server_->sql("SELECT string_agg(pid::text, ',') FROM pg_stat_activity"
                           " WHERE application_name = 'netcheck-server'",
                           &pids));
  pids = pids.substr(0, pids.find('\n'));
  std::string cut;
  ASSERT_TRUE(server_->sql(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid IN (" + pids + ")",
      &cut));
  // the writer, its sync, a reader, the administrators' connection
  EXPECT_EQ(cut, "4\n");
  // Every one of them gone (the writer's check may already have opened a
  // new connection meanwhile).
  std::string left;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(server_->sql(
        "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + pids + ")", &left));
    if (left == "0\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, "0\n");

  std::optional<std::int64_t> id = storeAndWait(*store, sampleRecord(2));
  EXPECT_TRUE(id.has_value());
  EXPECT_EQ(store->records({}).size(), 2u);
  EXPECT_TRUE(store->setAdminPassword("admin", "hash2"));
  EXPECT_TRUE(store->healthy());
}

// The writer's idle check meets the connection the server cut: it takes a
// new one rather than counting the store as failing, so the record sent
// next is stored (a school's only upload is not refused).
TEST_F(PostgresStoreTest, TheIdleCheckAfterACutFindsTheStoreHealthy) {
  std::mutex mutex;
  std::condition_variable checked;
  std::vector<bool> outcomes;
  auto faults = std::make_shared<server::StoreFaults>();
  faults->afterCheck = [&](bool answered) {
    std::lock_guard lock(mutex);
    outcomes.push_back(answered);
    checked.notify_all();
  };
  std::unique_ptr<RecordStore> store = open(writerOptions(100, 100, faults));
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(storeAndWait(*store, sampleRecord(1)).has_value());
  std::string cut;
  ASSERT_TRUE(
      server_->sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                   " WHERE application_name = 'netcheck-server'",
                   &cut));
  std::size_t before = 0;
  {
    std::lock_guard lock(mutex);
    before = outcomes.size();
  }
  // The check after the cut, and the one after it (one may have started
  // before the cut and ended after it: either must find the store answering).
  for (std::size_t wanted = before + 1; wanted <= before + 2; ++wanted) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(checked.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return outcomes.size() >= wanted; }));
    EXPECT_TRUE(outcomes[wanted - 1]) << "check " << wanted;
  }
  EXPECT_TRUE(store->healthy());
  EXPECT_TRUE(storeAndWait(*store, sampleRecord(2)).has_value());
  EXPECT_EQ(store->records({}).size(), 2u);
}

TEST_F(PostgresStoreTest, ADownServerIsReportedAndTheStoreRecoversWhenItReturns) {
  std::unique_ptr<RecordStore> store = open();
  ASSERT_TRUE(storeAndWait(*store, sampleRecord(1)).has_value());
  server_->stop();

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(storeAndWait(*store, sampleRecord(2)).has_value());
  EXPECT_FALSE(store->healthy());
  EXPECT_THROW(store->records({}), server::StoreReadFailed);
  EXPECT_FALSE(store->record(1).has_value());
  EXPECT_FALSE(store->setAdminPassword("admin", "hash"));
  // While it fails, records are refused at once.
  auto refusedAt = std::chrono::steady_clock::now();
  EXPECT_FALSE(storeAndWait(*store, sampleRecord(3)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, std::chrono::seconds(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ASSERT_TRUE(server_->restart()) << server_->error();
  EXPECT_TRUE(eventually([&] { return store->healthy(); }));
  std::optional<std::int64_t> id;
  EXPECT_TRUE(eventually([&] {
    id = storeAndWait(*store, sampleRecord(4));
    return id.has_value();
  }));
  std::optional<StoredRecord> back = store->record(id.value_or(0));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data.Routes, sampleRecord(4).data.Routes);
  EXPECT_EQ(store->records({}).size(), 2u);
}

// The answer to a batch's COMMIT is lost after the server committed it: the
// writer sends the batch again on a new connection, learns from the batch's
// marker that it is stored, and answers every record with its id; nothing is
// stored twice.
TEST_F(PostgresStoreTest, ABatchWhoseCommitAnswerIsLostIsAnsweredFromItsMarker) {
  std::atomic<bool> loseNext{false};
  auto faults = std::make_shared<server::StoreFaults>();
  faults->loseCommitAnswer = [&] { return loseNext.exchange(false); };
  std::unique_ptr<RecordStore> store = open(writerOptions(100, 100, faults));
  ASSERT_NE(store, nullptr);

  // A batch of one record, then one of many.
  std::set<std::int64_t> ids;
  int sent = 0;
  for (int records : {1, 20}) {
    SCOPED_TRACE(records);
    loseNext = true;
    std::vector<std::future<std::optional<std::int64_t>>> answers;
    for (int i = 0; i < records; ++i, ++sent) {
      auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
      answers.push_back(answer->get_future());
      store->storeRecord(
          smallRecord("lost-answer-" + std::to_string(sent), "match", "电信", {"电信"}),
          [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      std::optional<std::int64_t> id = answer.get();
      ASSERT_TRUE(id.has_value());
      ids.insert(*id);
    }
    EXPECT_FALSE(loseNext.load());  // an answer was lost
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(sent));
  std::map<std::string, int> perSchool = storedPerSchool();
  EXPECT_EQ(perSchool.size(), static_cast<std::size_t>(sent));
  for (const auto& [school, count] : perSchool) EXPECT_EQ(count, 1) << school;
  for (std::int64_t id : ids) {
    std::optional<StoredRecord> record = store->record(id);
    ASSERT_TRUE(record.has_value()) << id;
    EXPECT_TRUE(record->data.School.starts_with("lost-answer-"));
  }
  for (const SchoolSummary& school : store->schools({})) EXPECT_EQ(school.records, 1);
  EXPECT_TRUE(store->healthy());
}

// Writers keep storing while PostgreSQL's sessions are killed (kill -9, and
// the server restarts them all) and then the server itself is stopped as a
// crash would stop it and started again: every acknowledged record is there
// exactly once, and nothing is stored twice.
TEST_F(PostgresStoreTest, KilledAndCrashedMidBatchEveryAcknowledgedRecordIsStoredOnce) {
  std::unique_ptr<RecordStore> store = open(writerOptions(1000, 50, nullptr));
  ASSERT_NE(store, nullptr);
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, std::int64_t> acknowledged;
  std::set<std::string> refused;
  std::atomic<int> ackedSinceFault{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < 100000 && !stop.load(); ++n) {
        std::string school = "w" + std::to_string(t) + "-" + std::to_string(n);
        server::RecordToStore record = sampleRecord(n);  // 6 KB: batches take a while
        record.data.School = school;
        record.derived.schoolKey = school;
        std::optional<std::int64_t> id = storeAndWait(*store, std::move(record));
        std::lock_guard lock(mutex);
        if (id) {
          acknowledged[school] = *id;
          ++ackedSinceFault;
        } else {
          refused.insert(school);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
  }
  auto acknowledgedAgain = [&] {
    ackedSinceFault = 0;
    for (int i = 0; i < 400 && ackedSinceFault.load() < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ackedSinceFault.load() >= 50;
  };
  EXPECT_TRUE(acknowledgedAgain());

  // kill -9 of every session of the store's: the server ends all sessions
  // and recovers, as after a crash of one of its processes.
  std::string pids;
  ASSERT_TRUE(server_->sql(
      "SELECT pid FROM pg_stat_activity WHERE application_name = 'netcheck-server'", &pids));
  std::istringstream pidLines(pids);
  int killed = 0;
  for (std::string pid; std::getline(pidLines, pid);) {
    if (!pid.empty() && kill(std::stoi(pid), SIGKILL) == 0) ++killed;
  }
  EXPECT_GT(killed, 0);
  EXPECT_TRUE(acknowledgedAgain());

  // The whole server stopped without a checkpoint, then started again.
  server_->crash();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(server_->restart()) << server_->error();
  EXPECT_TRUE(acknowledgedAgain());

  stop = true;
  for (std::thread& writer : writers) writer.join();
  std::map<std::string, int> perSchool = storedPerSchool();
  for (const auto& [school, id] : acknowledged) {
    EXPECT_EQ(perSchool[school], 1) << school;
    std::optional<StoredRecord> record = store->record(id);
    ASSERT_TRUE(record.has_value()) << school;
    EXPECT_EQ(record->data.School, school);
  }
  for (const auto& [school, count] : perSchool) EXPECT_LE(count, 1) << school;
  std::cout << acknowledged.size() << " acknowledged, " << refused.size() << " refused, "
            << perSchool.size() << " stored\n";
}

// A WAL position as PostgreSQL writes it ("1/2A3F0"), as a number.
std::uint64_t lsnValue(const std::string& text) {
  std::size_t slash = text.find('/');
  if (slash == std::string::npos) return 0;
  return (std::stoull(text.substr(0, slash), nullptr, 16) << 32) |
         std::stoull(text.substr(slash + 1), nullptr, 16);
}

// Batches commit without waiting for the WAL flush; a record is answered
// only once the WAL is flushed past its batch's commit record, even while
// the sync's connection is cut again and again (pg_terminate_backend): the
// flush position read as each record is answered is past the commit record
// of the transaction that stored it, every acknowledged record is stored
// once, and none is refused.
TEST_F(PostgresStoreTest, NoRecordIsAnsweredBeforeTheWalIsFlushedPastItsCommit) {
  ASSERT_TRUE(server_->sql("CREATE EXTENSION pg_walinspect")) << server_->error();
  std::string start;
  ASSERT_TRUE(server_->sql("SELECT pg_current_wal_insert_lsn()", &start));
  while (!start.empty() && start.back() == '\n') start.pop_back();
  server::StoreOptions options;
  options.maxBatch = 20;
  std::unique_ptr<RecordStore> store = open(options);
  ASSERT_NE(store, nullptr);

  PGconn* probe = PQconnectdb(server_->url().c_str());
  ASSERT_EQ(PQstatus(probe), CONNECTION_OK) << PQerrorMessage(probe);
  std::mutex mutex;
  std::map<std::int64_t, std::uint64_t> flushedAtAnswer;
  std::atomic<int> refused{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < 60; ++n) {
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> done = answered->get_future();
        store->storeRecord(
            smallRecord("flush-" + std::to_string(t) + "-" + std::to_string(n), "match", "电信",
                        {"电信"}),
            [&, answered](std::optional<std::int64_t> id) {
              std::lock_guard lock(mutex);
              if (!id) {
                ++refused;
              } else {
                PGresult* result = PQexec(probe, "SELECT pg_current_wal_flush_lsn()");
                flushedAtAnswer[*id] = PQresultStatus(result) == PGRES_TUPLES_OK
                                           ? lsnValue(PQgetvalue(result, 0, 0))
                                           : 0;
                PQclear(result);
              }
              answered->set_value();
            });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
    });
  }
  // The sync's session is the one whose last statement wrote the message.
  int cut = 0;
  std::thread cutter([&] {
    for (int i = 0; i < 40 && writing.load(); ++i) {
      std::string ended;
      if (server_->sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                       " WHERE query LIKE '%pg_logical_emit_message%'"
                       " AND pid <> pg_backend_pid()",
                       &ended) &&
          ended == "1\n") {
        ++cut;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  for (std::thread& writer : writers) writer.join();
  writing = false;
  cutter.join();
  PQfinish(probe);

  EXPECT_GT(cut, 0);
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(flushedAtAnswer.size(), 240u);
  std::string commits;
  ASSERT_TRUE(server_->sql(
      "SELECT r.id, w.end_lsn FROM records r JOIN pg_get_wal_records_info('" + start +
          "', pg_current_wal_flush_lsn()) w ON w.xid = r.xmin"
          " AND w.resource_manager = 'Transaction' AND w.record_type = 'COMMIT'",
      &commits))
      << server_->error();
  std::map<std::int64_t, std::uint64_t> committedAt;
  std::istringstream lines(commits);
  for (std::string line; std::getline(lines, line);) {
    std::size_t bar = line.find('|');
    committedAt[std::stoll(line.substr(0, bar))] = lsnValue(line.substr(bar + 1));
  }
  for (const auto& [id, flushed] : flushedAtAnswer) {
    ASSERT_TRUE(committedAt.count(id)) << id;
    EXPECT_GE(flushed, committedAt[id]) << "record " << id << " answered before its flush";
  }
  std::map<std::string, int> perSchool = storedPerSchool();
  EXPECT_EQ(perSchool.size(), 240u);
  for (const auto& [school, count] : perSchool) EXPECT_EQ(count, 1) << school;
  EXPECT_TRUE(store->healthy());
}

// The server crashes after a batch's COMMIT and before its WAL reaches the
// disk (the WAL writer held still, then killed: PostgreSQL ends every
// session and recovers from what was flushed): the batch is gone, and its
// record is refused rather than answered with an id that holds nothing. The
// record acknowledged before it is there, and the store goes on.
TEST_F(PostgresStoreTest, ABatchLostWithTheServerBeforeItsFlushIsRefused) {
  auto faults = std::make_shared<server::StoreFaults>();
  std::atomic<int> walWriter{0};
  faults->beforeSync = [&] {
    int pid = walWriter.exchange(0);
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Once the postmaster has reaped it, it has told every session to end
    // at once; the sync must not flush on a session still running.
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  server::StoreOptions options;
  options.faults = faults;
  std::unique_ptr<RecordStore> store = open(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(storeAndWait(*store, smallRecord("before", "match", "电信", {"电信"})));

  std::string pid;
  ASSERT_TRUE(
      server_->sql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'walwriter'", &pid));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(std::stoi(pid), SIGSTOP), 0);
  walWriter = std::stoi(pid);
  EXPECT_FALSE(storeAndWait(*store, smallRecord("lost", "match", "电信", {"电信"})).has_value());
  EXPECT_EQ(walWriter.load(), 0);  // the crash came between the commit and the flush

  std::optional<std::int64_t> after;
  EXPECT_TRUE(eventually([&] {
    after = storeAndWait(*store, smallRecord("after", "match", "电信", {"电信"}));
    return after.has_value();
  }));
  std::map<std::string, int> perSchool = storedPerSchool();
  EXPECT_EQ(perSchool["before"], 1);
  EXPECT_EQ(perSchool["lost"], 0);
  EXPECT_EQ(perSchool["after"], 1);
  EXPECT_TRUE(store->healthy());
}

// The server goes away between a batch's commit and its flush and stays
// away: the sync tries for 10 s, then refuses the batch (its outcome is not
// known: a clean stop flushes it) and the store counts as failing until the
// server is back.
TEST_F(PostgresStoreTest, ASyncThatCannotReachTheServerRefusesAndTheStoreRecovers) {
  auto faults = std::make_shared<server::StoreFaults>();
  std::atomic<bool> stopNext{false};
  faults->beforeSync = [&] {
    if (stopNext.exchange(false)) server_->stop();
  };
  server::StoreOptions options;
  options.faults = faults;
  std::unique_ptr<RecordStore> store = open(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(storeAndWait(*store, smallRecord("before", "match", "电信", {"电信"})));

  stopNext = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(storeAndWait(*store, smallRecord("unknown", "match", "电信", {"电信"})));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_FALSE(store->healthy());

  ASSERT_TRUE(server_->restart()) << server_->error();
  EXPECT_TRUE(eventually([&] { return store->healthy(); }));
  std::optional<std::int64_t> after;
  EXPECT_TRUE(eventually([&] {
    after = storeAndWait(*store, smallRecord("after", "match", "电信", {"电信"}));
    return after.has_value();
  }));
  std::map<std::string, int> perSchool = storedPerSchool();
  EXPECT_EQ(perSchool["before"], 1);
  EXPECT_LE(perSchool["unknown"], 1);
  EXPECT_EQ(perSchool["after"], 1);
}

// The sync connection is cut after batches were committed, and every new
// connection of the store's role is refused (its connection limit reached):
// the committed batches are made durable on the writer's connection and
// answered with their ids, so no client is told to send again a record that
// is stored.
TEST_F(PostgresStoreTest, BatchesCommittedWhenTheSyncConnectionFailsAreAcknowledgedOnce) {
  std::string url = appRoleUrl();
  std::atomic<bool> cutNext{false};
  std::atomic<bool> cut{false};
  auto faults = std::make_shared<server::StoreFaults>();
  faults->beforeSync = [&] {
    if (!cutNext.exchange(false)) return;
    std::string open;
    // The role's connections now are its limit; the sync's, once cut, is
    // not given back.
    ASSERT_TRUE(server_->sql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'netcheck_app'",
                             &open));
    ASSERT_TRUE(server_->sql("ALTER ROLE netcheck_app CONNECTION LIMIT " +
                             std::to_string(std::stoi(open) - 1)));
    std::string ended;
    ASSERT_TRUE(
        server_->sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                     " WHERE usename = 'netcheck_app' AND query LIKE '%pg_logical_emit_message%'",
                     &ended));
    ASSERT_EQ(ended, "1\n");
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(
          server_->sql("SELECT count(*) FROM pg_stat_activity"
                       " WHERE usename = 'netcheck_app' AND query LIKE '%pg_logical_emit_message%'",
                       &ended));
      if (ended == "0\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cut = true;
  };
  std::string why;
  std::unique_ptr<RecordStore> store = server::openStore(url, writerOptions(1000, 20, faults), why);
  ASSERT_NE(store, nullptr) << why;
  ASSERT_TRUE(storeAndWait(*store, smallRecord("before", "match", "电信", {"电信"})));

  cutNext = true;
  constexpr int kRecords = 60;
  std::vector<std::future<std::optional<std::int64_t>>> answers;
  for (int i = 0; i < kRecords; ++i) {
    auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
    answers.push_back(answer->get_future());
    store->storeRecord(smallRecord("school " + std::to_string(i), "match", "电信", {"电信"}),
                       [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
  }
  std::set<std::int64_t> ids;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::optional<std::int64_t> id = answer.get();
    EXPECT_TRUE(id.has_value());
    if (id) ids.insert(*id);
  }
  EXPECT_TRUE(cut.load());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRecords));
  std::map<std::string, int> perSchool = storedPerSchool();
  EXPECT_EQ(perSchool.size(), static_cast<std::size_t>(kRecords) + 1);
  for (const auto& [school, count] : perSchool) EXPECT_EQ(count, 1) << school;
  EXPECT_TRUE(store->healthy());
}

// A session whose commits would not wait for the WAL flush could
// acknowledge no record durably: the store refuses to open on one, with one
// line, whichever setting made it so, and refuses records once a new
// connection comes up so.
TEST_F(PostgresStoreTest, SynchronousCommitOffIsRefused) {
  std::string url = appRoleUrl();
  struct Case {
    const char* name;
    std::string set;    // SQL run as the server's superuser first
    std::string reset;  // and after
    std::string url;
  };
  const Case cases[] = {
      {"role", "ALTER ROLE netcheck_app SET synchronous_commit = off",
       "ALTER ROLE netcheck_app RESET synchronous_commit", url},
      {"database", "ALTER DATABASE netcheck SET synchronous_commit = off",
       "ALTER DATABASE netcheck RESET synchronous_commit", url},
      {"URL", "SELECT 1", "SELECT 1", url + "?options=-c%20synchronous_commit%3Doff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->sql(c.set)) << server_->error();
    std::string why;
    EXPECT_EQ(server::openStore(c.url, why), nullptr);
    EXPECT_NE(why.find("synchronous_commit is off"), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    ASSERT_TRUE(server_->sql(c.reset)) << server_->error();
  }
  // local, without a synchronous standby, is as durable as on.
  ASSERT_TRUE(server_->sql("ALTER ROLE netcheck_app SET synchronous_commit = local"));
  std::string why;
  std::unique_ptr<RecordStore> store = server::openStore(url, why);
  ASSERT_NE(store, nullptr) << why;
  ASSERT_TRUE(storeAndWait(*store, sampleRecord(1)).has_value());

  // Turned off while the store runs: the connections made after it refuse.
  ASSERT_TRUE(server_->sql("ALTER ROLE netcheck_app SET synchronous_commit = off"));
  ASSERT_TRUE(
      server_->sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                   " WHERE usename = 'netcheck_app'"));
  EXPECT_FALSE(storeAndWait(*store, sampleRecord(2)).has_value());
  EXPECT_FALSE(store->healthy());
  std::string stored;
  ASSERT_TRUE(server_->sql("SELECT count(*) FROM records", &stored));
  EXPECT_EQ(stored, "1\n");
}

// The sync's wait for a synchronous standby is cancelled: PostgreSQL
// answers the flush with a warning only, the commit being on this server
// alone. The record is not acknowledged on it; the flush is made again,
// and the record answered once that one has waited to the end (here: the
// standby is no longer asked for).
TEST_F(PostgresStoreTest, ACancelledWaitForAStandbyIsNoAcknowledgement) {
  std::unique_ptr<RecordStore> store = open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(storeAndWait(*store, sampleRecord(1)).has_value());
  ASSERT_TRUE(server_->sql("ALTER SYSTEM SET synchronous_standby_names = 'standby'"));
  ASSERT_TRUE(server_->sql("SELECT pg_reload_conf()"));
  // The server reads the new setting a little later: once a commit of the
  // test's own waits for the standby, every commit does. (That commit is
  // then cancelled, which ends its wait.)
  {
    PGconn* probe = PQconnectdb(server_->url().c_str());
    ASSERT_EQ(PQstatus(probe), CONNECTION_OK) << PQerrorMessage(probe);
    const std::string pid = std::to_string(PQbackendPID(probe));
    bool waited = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!waited && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(PQsendQuery(probe, "SELECT pg_logical_emit_message(true, 'probe', '')"), 1);
      for (int i = 0; i < 10 && !waited; ++i) {
        std::string found;
        ASSERT_TRUE(server_->sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                     " AND wait_event = 'SyncRep'",
                                 &found));
        waited = found == "1\n";
        if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (waited) ASSERT_TRUE(server_->sql("SELECT pg_cancel_backend(" + pid + ")"));
      while (PGresult* result = PQgetResult(probe)) PQclear(result);
    }
    PQfinish(probe);
    ASSERT_TRUE(waited) << "commits never waited for the standby";
  }

  auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  std::future<std::optional<std::int64_t>> answered = answer->get_future();
  store->storeRecord(sampleRecord(2),
                     [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
  // A flush waiting for the standby other than `before`: its pid and the
  // start of its statement.
  auto waiting = [&](std::string& flush, const std::string& before) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_TRUE(
          server_->sql("SELECT pid || ' ' || query_start FROM pg_stat_activity"
                       " WHERE wait_event = 'SyncRep'"
                       " AND application_name = 'netcheck-server'",
                       &flush));
      if (!flush.empty() && flush != before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  std::string first;
  ASSERT_TRUE(waiting(first, ""));
  ASSERT_TRUE(server_->sql("SELECT pg_cancel_backend(" + first.substr(0, first.find(' ')) + ")"));
  std::string second;
  ASSERT_TRUE(waiting(second, first)) << "the flush was not made again";
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "answered on a flush the standby never confirmed";

  ASSERT_TRUE(server_->sql("ALTER SYSTEM RESET synchronous_standby_names"));
  ASSERT_TRUE(server_->sql("SELECT pg_reload_conf()"));
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(answered.get().has_value());
  EXPECT_EQ(store->records({}).size(), 2u);
}

// The kept totals against counting every school.
void expectTotalsAgree(RecordStore& store) {
  server::SchoolQuery counted;
  counted.search = "";  // matches every school, so the totals are counted
  std::optional<server::SchoolTotals> kept = store.schoolTotals({});
  std::optional<server::SchoolTotals> all = store.schoolTotals(counted);
  ASSERT_TRUE(kept && all);
  EXPECT_EQ(kept->schools, all->schools);
  EXPECT_EQ(kept->records, all->records);
  EXPECT_EQ(kept->verdictsByMainCarrier, all->verdictsByMainCarrier);
}

// A rolling upgrade: a server of the previous build (schema without the
// kept totals) has a transaction open that adds a school and a record to
// another when a server of this build migrates. Its commit is counted, and
// `recount-totals` rebuilds totals that went wrong all the same.
TEST_F(PostgresStoreTest, TheTotalsStepCountsAWriterOfThePreviousVersion) {
  {
    std::unique_ptr<RecordStore> store = open();
    ASSERT_NE(store, nullptr);
    for (const char* school : {"甲校", "乙校", "丙校"}) {
      ASSERT_TRUE(storeAndWait(*store, smallRecord(school, "match", "电信", {"电信"})));
    }
  }
  // Back to the schema before the totals (step 7 and what followed it).
  ASSERT_TRUE(server_->sql(kBeforeMonthPartitions)) << server_->error();
  ASSERT_TRUE(
      server_->sql("DROP TRIGGER schools_totals ON schools;"
                   " DROP FUNCTION schools_totals_follow(); DROP TABLE school_totals;"
                   " DELETE FROM schema_version WHERE version >= 7"))
      << server_->error();

  PGconn* previous = PQconnectdb(server_->url().c_str());
  ASSERT_EQ(PQstatus(previous), CONNECTION_OK) << PQerrorMessage(previous);
  auto run = [&](const char* sql) {
    PGresult* result = PQexec(previous, sql);
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(previous);
    PQclear(result);
  };
  run("BEGIN");
  run("INSERT INTO schools (school_key, school, records, last_seen, verdict_fake_ip,"
      " public_mobile) VALUES ('丁校', '丁校', 1, 1, 1, 1)");
  run("UPDATE schools SET records = records + 1, verdict_unknown = verdict_unknown + 1,"
      " public_unicom = public_unicom + 2 WHERE school_key = '甲校'");
  std::future<std::unique_ptr<RecordStore>> migrated =
      std::async(std::launch::async, [&] { return open(); });
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    std::string found;
    ASSERT_TRUE(
        server_->sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                     " AND application_name = 'netcheck-server'",
                     &found));
    waiting = found == "1\n";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(waiting) << "the migration never waited for the writer";
  run("COMMIT");
  PQfinish(previous);
  std::unique_ptr<RecordStore> store = migrated.get();
  ASSERT_NE(store, nullptr);
  expectTotalsAgree(*store);
  std::optional<server::SchoolTotals> kept = store->schoolTotals({});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->schools, 4);
  EXPECT_EQ(kept->records, 5);

  // Totals gone wrong some other way are rebuilt by the recount.
  ASSERT_TRUE(server_->sql("UPDATE school_totals SET schools = schools + 3"));
  EXPECT_EQ(store->recountTotals(), std::optional<std::int64_t>(4));
  expectTotalsAgree(*store);
  ASSERT_TRUE(storeAndWait(*store, smallRecord("戊校", "fake_ip", "移动", {})));
  expectTotalsAgree(*store);
}

// Two instances whose writers' backends share a totals slot by pid, each
// committing batches of two schools whose totals rows lie in opposite
// orders to their keys, with retention deleting on a third connection at
// the same time: the database reports no deadlock, and every record is
// acknowledged.
TEST_F(PostgresStoreTest, TwoWritersAndRetentionDoNotDeadlockOnTheTotals) {
  // The writer's backend of a store named `name`: the session whose last
  // statement was a batch's COMMIT.
  auto writerPid = [&](const std::string& name) {
    std::string pid;
    EXPECT_TRUE(server_->sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" + name +
                                 "' AND query = 'COMMIT'",
                             &pid));
    return pid.empty() ? -1 : std::stoi(pid);
  };
  auto openAs = [&](const std::string& name) {
    std::string why;
    std::unique_ptr<RecordStore> store =
        server::openStore(server_->url() + "?application_name=" + name, why);
    EXPECT_NE(store, nullptr) << why;
    if (store) EXPECT_TRUE(storeAndWait(*store, smallRecord("甲校", "match", "电信", {"电信"})));
    return store;
  };
  std::unique_ptr<RecordStore> first = openAs("first");
  ASSERT_NE(first, nullptr);
  const int firstPid = writerPid("first");
  ASSERT_GT(firstPid, 0);
  std::unique_ptr<RecordStore> second;
  for (int i = 0; i < 100; ++i) {
    second = openAs("second");
    ASSERT_NE(second, nullptr);
    if (writerPid("second") % 16 == firstPid % 16) break;
    second.reset();
  }
  ASSERT_NE(second, nullptr) << "no writer in the first one's slot";

  // 甲校 and 丁校 count in one totals row (电信), 乙校 and 丙校 in another
  // (联通); by key the first writer takes 甲 then 丙, the second 乙 then 丁.
  auto countDeadlocks = [&] {
    std::string count;
    EXPECT_TRUE(server_->sql(
        "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()", &count));
    return std::stoll(count);
  };
  const long long deadlocksBefore = countDeadlocks();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  auto writeRounds = [&](RecordStore& store, const char* a, const char* aCarrier, const char* b,
                         const char* bCarrier) {
    for (int round = 0; round < 40; ++round) {
      std::vector<std::future<std::optional<std::int64_t>>> answers;
      for (int i = 0; i < 20; ++i) {
        auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
        answers.push_back(answer->get_future());
        bool firstSchool = i % 2 == 0;
        store.storeRecord(
            smallRecord(firstSchool ? a : b, "match", firstSchool ? aCarrier : bCarrier,
                        {firstSchool ? aCarrier : bCarrier}),
            [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
      }
      for (auto& answer : answers) {
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
            !answer.get()) {
          ++refused;
        }
      }
    }
  };
  std::thread retention([&] {
    while (!stop) first->deleteRecordsBefore(std::time(nullptr) + 1);
  });
  std::thread one([&] { writeRounds(*first, "甲校", "电信", "丙校", "联通"); });
  std::thread two([&] { writeRounds(*second, "乙校", "联通", "丁校", "电信"); });
  one.join();
  two.join();
  stop = true;
  retention.join();
  EXPECT_EQ(countDeadlocks() - deadlocksBefore, 0);
  EXPECT_EQ(refused.load(), 0);
}

// A statement that hangs (here: behind a lock another session holds) is
// cut by the server after the store's statement timeout; its records are
// refused rather than held, and the store goes on once the lock is gone.
TEST_F(PostgresStoreTest, AHangingStatementIsCutByTheStatementTimeout) {
  std::unique_ptr<RecordStore> store = open();
  ASSERT_NE(store, nullptr);
  auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  std::future<std::optional<std::int64_t>> answered = answer->get_future();
  auto start = std::chrono::steady_clock::now();
  {
    PostgresLock lock(server_->url(), "LOCK TABLE schools IN EXCLUSIVE MODE");
    store->storeRecord(sampleRecord(1),
                       [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(answered.get().has_value());
  EXPECT_GT(took, std::chrono::seconds(12));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(eventually([&] { return store->healthy(); }));
  EXPECT_TRUE(storeAndWait(*store, sampleRecord(2)).has_value());
}

TEST_F(PostgresStoreTest, ARecordHoldingNulIsRefusedAndOthersAreStored) {
  std::unique_ptr<RecordStore> store = open();
  server::RecordToStore bad = sampleRecord(1);
  bad.data.Routes = std::string("before\0after", 12);
  EXPECT_FALSE(storeAndWait(*store, bad).has_value());
  EXPECT_TRUE(storeAndWait(*store, sampleRecord(2)).has_value());
  EXPECT_TRUE(store->healthy());
}

}  // namespace
}  // namespace netcheck::testing
