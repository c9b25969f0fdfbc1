#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "previous_schema.h"
#include "sample_records.h"
#include "store/migrations/migrations.h"
#include "store/record_store.h"
#include "store_backend.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

using server::RecordStore;
using server::RecordToStore;
using server::SchoolQuery;
using server::SchoolTotals;

// The overview's totals without a search come from the table the database
// keeps; with one they are counted over the matching schools. An empty
// search matches every school, so it counts what the kept totals must say.
class SchoolTotalsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = StoreBackend::make(GetParam(), &why);
    if (!backend_) GTEST_SKIP() << why;
    options_.recentDays = 3;
    options_.clock = [this] {
      return static_cast<std::int64_t>(std::time(nullptr)) + daysLater_.load() * 86400;
    };
    store_ = backend_->open(options_);
    ASSERT_NE(store_, nullptr);
  }

  // Stores the records at once, so that the writer takes many per batch,
  // and waits for every answer.
  void storeAll(std::vector<RecordToStore> records) {
    std::vector<std::future<std::optional<std::int64_t>>> answers;
    for (RecordToStore& record : records) {
      auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
      answers.push_back(answer->get_future());
      store_->storeRecord(std::move(record),
                          [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_TRUE(answer.get().has_value());
    }
  }

  // Waits until the clock shows a later second than now.
  static std::int64_t nextSecond() {
    std::int64_t now = std::time(nullptr);
    for (int i = 0; i < 300 && std::time(nullptr) <= now; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::time(nullptr);
  }

  // Drops what the totals' schema step made, as a database of the schema
  // before it has none, so that reopening applies the step to the rows.
  void undoTotalsStep() {
    // Step 7 in both schemas and the steps after it; PostgreSQL's step 8
    // changes its function.
    backend_->execute(GetParam() == "sqlite" ? kSqliteBeforeStateIndexes : kBeforeMonthPartitions);
    std::string drop = GetParam() == "sqlite"
                           ? "DROP TRIGGER schools_totals_insert; DROP TRIGGER schools_totals_update;"
                             " DROP TRIGGER schools_totals_delete;"
                           : "DROP TRIGGER schools_totals ON schools;"
                             " DROP FUNCTION schools_totals_follow();";
    backend_->execute(drop +
                      " DROP TABLE school_totals; DELETE FROM schema_version WHERE version >= 7;");
  }

  std::unique_ptr<StoreBackend> backend_;
  server::StoreOptions options_;
  std::atomic<std::int64_t> daysLater_{0};
  std::unique_ptr<RecordStore> store_;
};

SchoolQuery filtersOf(std::optional<std::string> verdict, std::optional<std::string> carrier,
                      std::optional<std::string> search) {
  SchoolQuery query;
  query.verdict = std::move(verdict);
  query.carrier = std::move(carrier);
  query.search = std::move(search);
  query.limit = 10001;
  return query;
}

// Every filter of the overview (and labels no column has): the kept totals
// are what counting the matching schools gives, and count as many schools
// as the pages list.
void expectKeptTotalsAgree(RecordStore& store) {
  const std::optional<std::string> verdicts[] = {
      std::nullopt, "probe_failed", "fake_ip", "unknown", "match", "cross_carrier", "其他"};
  const std::optional<std::string> carriers[] = {std::nullopt, "移动", "电信", "联通",
                                                 "教育网",     "未知", "广电"};
  for (const auto& verdict : verdicts) {
    for (const auto& carrier : carriers) {
      SCOPED_TRACE(verdict.value_or("*") + " / " + carrier.value_or("*"));
      std::optional<SchoolTotals> kept = store.schoolTotals(filtersOf(verdict, carrier, {}));
      std::optional<SchoolTotals> counted = store.schoolTotals(filtersOf(verdict, carrier, ""));
      ASSERT_TRUE(kept.has_value());
      ASSERT_TRUE(counted.has_value());
      EXPECT_EQ(kept->schools, counted->schools);
      EXPECT_EQ(kept->records, counted->records);
      EXPECT_EQ(kept->verdictsByMainCarrier, counted->verdictsByMainCarrier);
      EXPECT_EQ(kept->schools,
                static_cast<std::int64_t>(store.schools(filtersOf(verdict, carrier, {})).size()));
    }
  }
}

TEST_P(SchoolTotalsTest, KeptTotalsAgreeWithCountingTheSchoolsAfterEveryChange) {
  // Each step changes the schools' counts one way; after each the kept
  // totals must still agree with counting them.
  std::int64_t firstCutoff = 0;
  std::optional<SchoolTotals> beforeMove;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"one record at a time",
       [&] {
         for (const auto& [school, verdict, carrier] :
              std::vector<std::tuple<const char*, const char*, const char*>>{
                  {"甲校", "match", "电信"},
                  {"乙校", "cross_carrier", "联通"},
                  {"丙校", "unknown", "未知"},
                  {"丁校", "probe_failed", "教育网"}}) {
           EXPECT_TRUE(storeAndWait(*store_, smallRecord(school, verdict, carrier, {"移动"})));
         }
         firstCutoff = nextSecond();
       }},
      {"batches that move schools to other carriers and verdicts",
       [&] {
         std::vector<RecordToStore> burst;
         const char* verdicts[] = {"match", "cross_carrier", "fake_ip", "unknown", "probe_failed"};
         const char* carriers[] = {"联通", "电信", "移动", "教育网", "未知"};
         const char* schools[] = {"甲校", "乙校", "丙校", "戊校", "己校", "庚校"};
         for (int i = 0; i < 90; ++i) {
           std::vector<std::string> dns;
           if (i % 3 == 0) dns.push_back(carriers[(i / 3) % 4]);
           burst.push_back(smallRecord(schools[i % 6], verdicts[(i / 6) % 5],
                                       carriers[(i / 2) % 5], dns));
         }
         storeAll(std::move(burst));
       }},
      {"retention deleting the first records (丁校 with all of its)",
       [&] { EXPECT_EQ(store_->deleteRecordsBefore(firstCutoff), 4); }},
      {"a school emptied by retention coming back",
       [&] { EXPECT_TRUE(storeAndWait(*store_, smallRecord("丁校", "fake_ip", "移动", {}))); }},
      {"the recent window moving past every record",
       [&] {
         beforeMove = store_->schoolTotals({});
         daysLater_ = 5;
         EXPECT_TRUE(store_->moveRecentWindow());
         std::optional<SchoolTotals> after = store_->schoolTotals({});
         ASSERT_TRUE(beforeMove && after);
         EXPECT_EQ(after->schools, beforeMove->schools);
         EXPECT_EQ(after->verdictsByMainCarrier, beforeMove->verdictsByMainCarrier);
       }},
      {"the totals' schema step applied to an existing database",
       [&] {
         store_->close();
         store_.reset();
         undoTotalsStep();
         store_ = backend_->open(options_);
         ASSERT_NE(store_, nullptr);
       }},
      {"records after the migration",
       [&] {
         storeAll({smallRecord("甲校", "fake_ip", "未知", {}), smallRecord("辛校", "match", "电信", {}),
                   smallRecord("乙校", "match", "教育网", {"教育网"})});
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    if (!store_) return;
    expectKeptTotalsAgree(*store_);
  }
  // Not agreeing by both being empty: every school is counted.
  std::optional<SchoolTotals> all = store_->schoolTotals({});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->schools, 8);
  EXPECT_EQ(all->records, 90 + 1 + 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, SchoolTotalsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::testing
