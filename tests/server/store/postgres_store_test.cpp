#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "postgres_server.h"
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

  std::unique_ptr<RecordStore> open() {
    std::string why;
    std::unique_ptr<RecordStore> store = server::openStore(server_->url(), why);
    EXPECT_NE(store, nullptr) << why;
    return store;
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
  std::string cut;
  ASSERT_TRUE(
      server_->sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                   " WHERE application_name = 'netcheck-server'",
                   &cut));
  EXPECT_EQ(cut, "3\n");  // the writer, a reader, the administrators' connection
  std::string left;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        server_->sql("SELECT count(*) FROM pg_stat_activity"
                     " WHERE application_name = 'netcheck-server'",
                     &left));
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

TEST_F(PostgresStoreTest, ADownServerIsReportedAndTheStoreRecoversWhenItReturns) {
  std::unique_ptr<RecordStore> store = open();
  ASSERT_TRUE(storeAndWait(*store, sampleRecord(1)).has_value());
  server_->stop();

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(storeAndWait(*store, sampleRecord(2)).has_value());
  EXPECT_FALSE(store->healthy());
  EXPECT_TRUE(store->records({}).empty());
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
