#include "store/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <thread>

#include "sample_records.h"
#include "store_backend.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

using server::RecordQuery;
using server::RecordStore;
using server::RecordToStore;
using server::SchoolQuery;
using server::SchoolSummary;
using server::StoredRecord;

// Every behaviour of the store, once against an SQLite file and once against
// a PostgreSQL server.
class RecordStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = StoreBackend::make(GetParam(), &why);
    if (!backend_) GTEST_SKIP() << why;
    store_ = backend_->open();
    ASSERT_NE(store_, nullptr);
  }

  std::int64_t store(RecordToStore record) {
    std::optional<std::int64_t> id = storeAndWait(*store_, std::move(record));
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }

  // Waits until the clock shows a later second than `after`.
  static std::int64_t nextSecond(std::int64_t after) {
    for (int i = 0; i < 300 && std::time(nullptr) <= after; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::time(nullptr);
  }

  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<RecordStore> store_;
};

void expectSameRecord(const StoredRecord& got, const RecordToStore& sent) {
  EXPECT_EQ(got.peerIP, sent.peerIP);
  EXPECT_EQ(got.data.School, sent.data.School);
  EXPECT_EQ(got.data.LocalIP, sent.data.LocalIP);
  EXPECT_EQ(got.data.PublicIP, sent.data.PublicIP);
  EXPECT_EQ(got.data.ConfiguredDNS, sent.data.ConfiguredDNS);
  EXPECT_EQ(got.data.InterfacesInfo, sent.data.InterfacesInfo);
  EXPECT_EQ(got.data.Routes, sent.data.Routes);
  EXPECT_EQ(got.data.OutboundIF, sent.data.OutboundIF);
  EXPECT_EQ(got.data.C4Result, sent.data.C4Result);
  EXPECT_EQ(got.derived.schoolKey, sent.derived.schoolKey);
  EXPECT_EQ(got.derived.dnsCarriers, sent.derived.dnsCarriers);
  EXPECT_EQ(got.derived.publicCarrier, sent.derived.publicCarrier);
  EXPECT_EQ(got.derived.verdict, sent.derived.verdict);
  EXPECT_EQ(got.derived.ipMismatch, sent.derived.ipMismatch);
}

// What a fault hook throws for `kind` (0 to kFaultKinds - 1; anything else
// throws nothing): an allocation that fails, a number that does not
// convert, and something that is no std::exception at all.
constexpr int kFaultKinds = 3;
void throwFault(int kind) {
  switch (kind) {
    case 0:
      throw std::bad_alloc();
    case 1:
      (void)std::stoll("not a number");
      return;
    case 2:
      throw 7;
  }
}

std::vector<std::int64_t> idsOf(const std::vector<StoredRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const StoredRecord& record : records) ids.push_back(record.id);
  return ids;
}

TEST_P(RecordStoreTest, StoresAndReadsBackEveryFieldExactly) {
  RecordToStore full = sampleRecord(7);
  // Text that SQL or JSON handling would mangle if it were ever pasted in.
  RecordToStore awkward = smallRecord("'); DROP TABLE records; --", "fake_ip", "未知", {});
  awkward.data.InterfacesInfo = "tab\there \"quoted\" back\\slash\n\xe4\xb8\xad 😀 $1 %s ?";
  awkward.data.Routes = std::string(100000, 'r');
  awkward.data.C4Result = "";
  awkward.derived.ipMismatch = true;

  std::int64_t before = std::time(nullptr);
  std::int64_t fullId = store(full);
  std::int64_t awkwardId = store(awkward);
  std::int64_t after = std::time(nullptr);
  EXPECT_GT(fullId, 0);
  EXPECT_GT(awkwardId, fullId);

  const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (auto [id, sent] : {std::pair{fullId, &full}, std::pair{awkwardId, &awkward}}) {
    std::optional<StoredRecord> got = store_->record(id);
    ASSERT_TRUE(got.has_value()) << id;
    EXPECT_EQ(got->id, id);
    expectSameRecord(*got, *sent);
    EXPECT_TRUE(std::regex_match(got->receivedAt, utc)) << got->receivedAt;
    std::tm parts{};
    ASSERT_NE(strptime(got->receivedAt.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr);
    std::int64_t received = timegm(&parts);
    EXPECT_GE(received, before);
    EXPECT_LE(received, after);
  }
  EXPECT_FALSE(store_->record(awkwardId + 1000).has_value());

  std::vector<StoredRecord> listed = store_->records({});
  ASSERT_EQ(listed.size(), 2u);
  expectSameRecord(listed[0], awkward);
  expectSameRecord(listed[1], full);

  std::vector<StoredRecord> exported = allRecords(*store_);
  ASSERT_EQ(idsOf(exported), (std::vector<std::int64_t>{fullId, awkwardId}));
  expectSameRecord(exported[1], awkward);
  EXPECT_TRUE(store_->healthy());
}

TEST_P(RecordStoreTest, RecordsAreNewestFirstWithFiltersAndPaging) {
  // 30 records over three schools, verdicts in turn.
  const std::vector<std::string> schools = {"一中", "二中", "三中"};
  const std::vector<std::string> verdicts = {"match", "cross_carrier", "fake_ip"};
  std::map<std::string, std::vector<std::int64_t>> bySchool, byVerdict;
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> byBoth;
  std::vector<std::int64_t> all;
  for (int i = 0; i < 30; ++i) {
    const std::string& school = schools[i % 3];
    const std::string& verdict = verdicts[(i / 3) % 3];
    std::int64_t id = store(smallRecord(school, verdict, "电信", {"电信"}));
    all.insert(all.begin(), id);
    bySchool[school].insert(bySchool[school].begin(), id);
    byVerdict[verdict].insert(byVerdict[verdict].begin(), id);
    byBoth[{school, verdict}].insert(byBoth[{school, verdict}].begin(), id);
  }

  struct Case {
    std::optional<std::string> school;
    std::optional<std::string> verdict;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, all},
      {"二中", std::nullopt, bySchool["二中"]},
      {std::nullopt, "fake_ip", byVerdict["fake_ip"]},
      {"三中", "match", byBoth[{"三中", "match"}]},
      {"没有这个学校", std::nullopt, {}},
      {"二", std::nullopt, {}},  // a school key matches whole, not as a part
      {std::nullopt, "unknown", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.school.value_or("*") + " / " + c.verdict.value_or("*"));
    RecordQuery query;
    query.schoolKey = c.school;
    query.verdict = c.verdict;
    EXPECT_EQ(idsOf(store_->records(query)), c.expected);
    // Walking the pages of 4 gives the same list.
    std::vector<std::int64_t> paged;
    query.limit = 4;
    for (int page = 0; page < 20; ++page) {
      std::vector<StoredRecord> got = store_->records(query);
      EXPECT_LE(got.size(), 4u);
      for (const StoredRecord& record : got) paged.push_back(record.id);
      if (got.size() < 4) break;
      query.before = got.back().id;
    }
    EXPECT_EQ(paged, c.expected);
  }

  struct LimitCase {
    int limit;
    std::size_t expected;
  };
  for (LimitCase c : {LimitCase{1, 1}, LimitCase{0, 1}, LimitCase{-5, 1}, LimitCase{29, 29},
                      LimitCase{5000, 30}}) {
    RecordQuery query;
    query.limit = c.limit;
    EXPECT_EQ(store_->records(query).size(), c.expected) << c.limit;
  }
  RecordQuery below;
  below.before = all[0];
  EXPECT_EQ(idsOf(store_->records(below)), std::vector<std::int64_t>(all.begin() + 1, all.end()));

  // The export's pages: oldest first after an id, the limit held to 1..1000.
  std::vector<std::int64_t> oldestFirst(all.rbegin(), all.rend());
  struct PageCase {
    std::int64_t after;
    int limit;
    std::vector<std::int64_t> expected;
  };
  for (const PageCase& c : {PageCase{0, 2, {oldestFirst[0], oldestFirst[1]}},
                            PageCase{oldestFirst[1], 2, {oldestFirst[2], oldestFirst[3]}},
                            PageCase{oldestFirst[27], 5, {oldestFirst[28], oldestFirst[29]}},
                            PageCase{oldestFirst[29], 5, {}}, PageCase{0, 0, {oldestFirst[0]}},
                            PageCase{0, 5000, oldestFirst}}) {
    auto page = store_->recordsAfter(c.after, c.limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(idsOf(*page), c.expected) << c.after << " " << c.limit;
  }
}

// The counts of a school, checked as whole maps.
struct Counts {
  std::int64_t records;
  std::map<std::string, std::int64_t> verdicts;
  std::map<std::string, std::int64_t> publicCarriers;
  std::map<std::string, std::int64_t> dnsCarriers;
};

std::map<std::string, std::int64_t> allVerdicts(std::map<std::string, std::int64_t> some) {
  for (std::string_view verdict : server::kVerdicts) some.try_emplace(std::string(verdict), 0);
  return some;
}

void expectCounts(const SchoolSummary& summary, const Counts& counts) {
  SCOPED_TRACE(summary.schoolKey);
  EXPECT_EQ(summary.records, counts.records);
  EXPECT_EQ(summary.verdicts, allVerdicts(counts.verdicts));
  EXPECT_EQ(summary.publicCarriers, counts.publicCarriers);
  EXPECT_EQ(summary.dnsCarriers, counts.dnsCarriers);
}

SchoolQuery schoolQuery(std::optional<std::string> verdict, std::optional<std::string> carrier,
                        std::optional<std::string> search) {
  SchoolQuery query;
  query.verdict = std::move(verdict);
  query.carrier = std::move(carrier);
  query.search = std::move(search);
  return query;
}

std::vector<std::string> keysOf(const std::vector<SchoolSummary>& schools) {
  std::vector<std::string> keys;
  for (const SchoolSummary& school : schools) keys.push_back(school.schoolKey);
  return keys;
}

TEST_P(RecordStoreTest, SchoolStateIsTheLatestVerdictWithTheRecentCounts) {
  RecordToStore first = smallRecord("第二中学", "cross_carrier", "电信", {"联通"});
  first.derived.probeDNS = "10.1.0.1";
  std::int64_t firstId = store(first);
  store(smallRecord("第二中学", "cross_carrier", "电信", {"联通"}));
  store(smallRecord("第二中学", "match", "电信", {"电信"}));
  store(smallRecord("第三中学", "fake_ip", "移动", {}));

  std::vector<SchoolSummary> schools = store_->schools(SchoolQuery{});
  ASSERT_EQ(schools.size(), 2u);
  const SchoolSummary& second = schools[0].schoolKey == "第二中学" ? schools[0] : schools[1];
  const SchoolSummary& third = schools[0].schoolKey == "第二中学" ? schools[1] : schools[0];
  EXPECT_EQ(second.state.latestVerdict, "match");
  EXPECT_EQ(second.state.recentVerdicts,
            (std::map<std::string, std::int64_t>{{"cross_carrier", 2}, {"match", 1}}));
  EXPECT_EQ(second.state.recentBad(), 2);
  EXPECT_FALSE(second.state.bad());
  EXPECT_EQ(third.state.latestVerdict, "fake_ip");
  EXPECT_TRUE(third.state.bad());
  EXPECT_TRUE(server::inMoreTrouble(third.state, second.state));  // 1 of 1 against 2 of 3

  auto stored = store_->record(firstId);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->derived.probeDNS, "10.1.0.1");

  auto history = store_->schoolHistory(second.id, 0, 100);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].verdict, "match");
  EXPECT_EQ((*history)[2].probeDNS, "10.1.0.1");
  EXPECT_EQ((*history)[2].dnsCarriers, std::vector<std::string>{"联通"});
  EXPECT_EQ((*history)[2].publicCarrier, "电信");
  // Only the records since a time, at most `limit`.
  EXPECT_EQ(store_->schoolHistory(second.id, std::time(nullptr) + 60, 100)->size(), 0u);
  EXPECT_EQ(store_->schoolHistory(second.id, 0, 2)->size(), 2u);
  EXPECT_EQ(store_->schoolHistory(9999, 0, 100)->size(), 0u);

  // Another instance on the same database counts its window the same way.
  server::StoreOptions options;
  options.recentDays = 7;
  auto other = backend_->open(options);
  ASSERT_NE(other, nullptr);
  auto again = other->school(second.id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state.recentRecords(), 3);
  other->close();
}

// The writer updates each school's summary once a batch; the summary and
// the state its notifications follow are those the records would leave one
// after another: counts summed, the last spelling and verdict, "told good"
// from the batch's first good record, the state of its last good or bad one.
TEST_P(RecordStoreTest, ABatchLeavesEachSchoolAsItsRecordsOneByOneWould) {
  store_->close();
  std::atomic<bool> hold{true};
  std::atomic<bool> held{false};
  auto faults = std::make_shared<server::StoreFaults>();
  faults->beforeInsert = [&](std::size_t) {
    for (int i = 0; i < 1000 && hold.load(); ++i) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  store_ = backend_->open(writerOptions(100, 100, faults));
  ASSERT_NE(store_, nullptr);
  auto answers = std::make_shared<std::vector<std::promise<std::optional<std::int64_t>>>>(8);
  std::vector<std::future<std::optional<std::int64_t>>> results;
  for (auto& answer : *answers) results.push_back(answer.get_future());
  auto submit = [&](int i, RecordToStore record) {
    store_->storeRecord(std::move(record), [answers, i](std::optional<std::int64_t> id) {
      (*answers)[static_cast<std::size_t>(i)].set_value(id);
    });
  };
  // The first record holds the writer (and makes 甲 known, told nothing);
  // the seven behind it are one batch.
  submit(0, smallRecord("甲中学", "unknown", "电信", {"电信"}));
  for (int wait = 0; wait < 1000 && !held.load(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held.load());
  RecordToStore respelled = smallRecord("甲中学", "fake_ip", "移动", {});
  respelled.data.School = "甲 中学";
  submit(1, smallRecord("丁中学", "match", "电信", {"电信"}));
  submit(2, smallRecord("乙中学", "match", "联通", {"联通"}));
  submit(3, smallRecord("甲中学", "cross_carrier", "电信", {"联通"}));
  submit(4, smallRecord("丙中学", "cross_carrier", "移动", {"电信"}));
  submit(5, smallRecord("甲中学", "match", "电信", {"电信", "联通"}));
  submit(6, smallRecord("乙中学", "match", "联通", {"联通"}));
  submit(7, std::move(respelled));
  hold = false;
  std::vector<std::int64_t> ids;
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::optional<std::int64_t> id = result.get();
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // in the order received

  std::map<std::string, SchoolSummary> byKey;
  for (SchoolSummary& school : store_->schools(SchoolQuery{})) byKey[school.schoolKey] = school;
  ASSERT_EQ(byKey.size(), 4u);
  const SchoolSummary& a = byKey["甲中学"];
  EXPECT_EQ(a.records, 4);
  EXPECT_EQ(a.school, "甲 中学");
  EXPECT_EQ(a.state.latestVerdict, "fake_ip");
  EXPECT_EQ(a.verdicts, (std::map<std::string, std::int64_t>{{"cross_carrier", 1},
                                                             {"fake_ip", 1},
                                                             {"match", 1},
                                                             {"probe_failed", 0},
                                                             {"unknown", 1}}));
  EXPECT_EQ(a.publicCarriers, (std::map<std::string, std::int64_t>{{"电信", 3}, {"移动", 1}}));
  EXPECT_EQ(a.dnsCarriers, (std::map<std::string, std::int64_t>{{"电信", 2}, {"联通", 2}}));
  EXPECT_EQ(a.state.recentRecords(), 4);
  EXPECT_EQ(byKey["乙中学"].records, 2);
  EXPECT_EQ(byKey["乙中学"].state.latestVerdict, "match");
  EXPECT_EQ(byKey["丙中学"].state.latestVerdict, "cross_carrier");
  auto history = store_->schoolHistory(a.id, 0, 100);
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 4u);

  // 甲 was told good by its match and is bad now; 丙 was never told and is
  // bad; 乙 and 丁 are good as first seen, with nothing to tell.
  server::NotifyPlan plan;
  plan.targets = {{"t1", "webhook example.test"}};
  plan.quietSeconds = 0;
  EXPECT_EQ(store_->outbox()->queueStateChanges(plan, std::time(nullptr)), 2);
  std::map<std::string, std::pair<std::string, std::string>> changes;
  for (const server::NotificationEntry& entry : store_->outbox()->recentNotifications(10)) {
    changes[entry.school] = {entry.oldVerdict, entry.newVerdict};
  }
  EXPECT_EQ(changes, (std::map<std::string, std::pair<std::string, std::string>>{
                         {"甲 中学", {"match", "fake_ip"}}, {"丙中学", {"", "cross_carrier"}}}));
}

// Retention takes the notifications of its time with the records: those
// sent or given up before the cutoff go, one still waiting to be sent is
// kept however old, and newer ones stay.
TEST_P(RecordStoreTest, RetentionTakesTheFinishedNotificationsOfItsTime) {
  ASSERT_NE(store_->outbox(), nullptr);
  backend_->execute(
      "INSERT INTO notifications (created_at, school_id, school, old_verdict, new_verdict,"
      " target_id, target, payload, state, due_at) VALUES"
      " (1778371200, 1, 'old sent', 'match', 'fake_ip', 't', 't', '', 'sent', 0),"
      " (1778371200, 1, 'old failed', 'match', 'fake_ip', 't', 't', '', 'failed', 0),"
      " (1778371200, 1, 'old waiting', 'match', 'fake_ip', 't', 't', '', 'waiting', 0),"
      " (1787184000, 1, 'new sent', 'match', 'fake_ip', 't', 't', '', 'sent', 0)");
  store_->deleteRecordsBefore(1786320000);
  std::set<std::string> kept;
  for (const auto& entry : store_->outbox()->recentNotifications(10)) kept.insert(entry.school);
  EXPECT_EQ(kept, (std::set<std::string>{"old waiting", "new sent"}));
}

TEST_P(RecordStoreTest, SchoolSummariesFollowInsertsAndRetention) {
  // Older records first, then a later second for the rest.
  RecordToStore oldA = smallRecord("一中", "match", "电信", {"电信"});
  RecordToStore oldB = smallRecord("老校", "unknown", "未知", {});
  store(oldA);
  store(oldB);
  std::int64_t cutoff = nextSecond(std::time(nullptr));
  RecordToStore newA = smallRecord("一中", "cross_carrier", "电信", {"联通", "移动"});
  newA.data.School = " 一中 ";  // another spelling of the same key
  RecordToStore newC = smallRecord("三中", "fake_ip", "移动", {});
  store(newA);
  store(newC);

  std::vector<SchoolSummary> all = store_->schools({});
  // Most recently seen first; ties by the later school.
  ASSERT_EQ(keysOf(all), (std::vector<std::string>{"三中", "一中", "老校"}));
  EXPECT_EQ(all[1].school, " 一中 ");
  expectCounts(all[1], {2,
                        {{"match", 1}, {"cross_carrier", 1}},
                        {{"电信", 2}},
                        {{"电信", 1}, {"联通", 1}, {"移动", 1}}});
  expectCounts(all[2], {1, {{"unknown", 1}}, {{"未知", 1}}, {}});
  expectCounts(all[0], {1, {{"fake_ip", 1}}, {{"移动", 1}}, {}});
  std::optional<SchoolSummary> one = store_->school(all[1].id);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->schoolKey, "一中");
  EXPECT_EQ(one->lastSeen, all[1].lastSeen);
  expectCounts(*one, {2,
                      {{"match", 1}, {"cross_carrier", 1}},
                      {{"电信", 2}},
                      {{"电信", 1}, {"联通", 1}, {"移动", 1}}});
  EXPECT_FALSE(store_->school(all[0].id + all[1].id + all[2].id + 1).has_value());

  struct Case {
    SchoolQuery query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {schoolQuery("match", std::nullopt, std::nullopt), {"一中"}},
      {schoolQuery("fake_ip", std::nullopt, std::nullopt), {"三中"}},
      {schoolQuery("probe_failed", std::nullopt, std::nullopt), {}},
      {schoolQuery(std::nullopt, "移动", std::nullopt),
       {"三中", "一中"}},  // public for one, DNS for the other
      {schoolQuery(std::nullopt, "未知", std::nullopt), {"老校"}},
      {schoolQuery(std::nullopt, std::nullopt, "中"), {"三中", "一中"}},
      {schoolQuery(std::nullopt, std::nullopt, " 一"),
       {"一中"}},  // the spelling matches as well as the key
      {schoolQuery(std::nullopt, std::nullopt, "%"), {}},  // no wildcards
      {schoolQuery("cross_carrier", "联通", "一"), {"一中"}},
      {schoolQuery("cross_carrier", "移动", "三"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.verdict.value_or("*") + " / " + c.query.carrier.value_or("*") + " / " +
                 c.query.search.value_or("*"));
    EXPECT_EQ(keysOf(store_->schools(c.query)), c.expected);
  }

  EXPECT_EQ(store_->deleteRecordsBefore(cutoff), 2);
  std::vector<SchoolSummary> kept = store_->schools({});
  ASSERT_EQ(keysOf(kept), (std::vector<std::string>{"三中", "一中"}));
  expectCounts(kept[1], {1, {{"cross_carrier", 1}}, {{"电信", 1}}, {{"联通", 1}, {"移动", 1}}});
  EXPECT_EQ(kept[1].lastSeen, all[1].lastSeen);
  EXPECT_EQ(keysOf(store_->schools(schoolQuery("match", std::nullopt, std::nullopt))),
            std::vector<std::string>{});
  EXPECT_EQ(store_->records({}).size(), 2u);
  EXPECT_EQ(store_->deleteRecordsBefore(cutoff), 0);

  // A school emptied by retention comes back fresh with its next record.
  store(smallRecord("老校", "match", "联通", {"联通"}));
  std::vector<SchoolSummary> back =
      store_->schools(schoolQuery(std::nullopt, std::nullopt, "老校"));
  ASSERT_EQ(back.size(), 1u);
  expectCounts(back[0], {1, {{"match", 1}}, {{"联通", 1}}, {{"联通", 1}}});
}

TEST_P(RecordStoreTest, SchoolsComeInKeysetPagesInTheOrderOfTheWholeList) {
  // Two seconds of last_seen, so that both the time and the id order.
  for (const char* school : {"甲", "乙", "丙"}) store(smallRecord(school, "match", "电信", {}));
  std::int64_t later = nextSecond(std::time(nullptr));
  while (std::time(nullptr) < later) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const char* school : {"丁", "戊", "甲"}) store(smallRecord(school, "unknown", "联通", {}));
  std::vector<std::string> whole = keysOf(store_->schools({}));
  // Ties in last_seen go by the later school id.
  ASSERT_EQ(whole, (std::vector<std::string>{"戊", "丁", "甲", "丙", "乙"}));
  for (int limit : {1, 2, 3, 5}) {
    SCOPED_TRACE(limit);
    SchoolQuery query;
    query.limit = limit;
    std::vector<std::string> walked;
    for (int pages = 0; pages < 10; ++pages) {
      std::vector<SchoolSummary> page = store_->schools(query);
      ASSERT_LE(page.size(), static_cast<std::size_t>(limit));
      for (const auto& school : page) walked.push_back(school.schoolKey);
      if (page.size() < static_cast<std::size_t>(limit)) break;
      query.after = server::keysetOf(page.back());
    }
    EXPECT_EQ(walked, whole);
  }
  // With a filter: the pages hold only what matches.
  SchoolQuery matching = schoolQuery(std::nullopt, "联通", std::nullopt);
  matching.limit = 1;
  std::vector<SchoolSummary> first = store_->schools(matching);
  ASSERT_EQ(keysOf(first), std::vector<std::string>{"戊"});
  matching.after = server::keysetOf(first[0]);
  EXPECT_EQ(keysOf(store_->schools(matching)), std::vector<std::string>{"丁"});
  // After the order's last place: nothing.
  SchoolQuery unknown;
  unknown.after = server::SchoolKeyset{1, 0};
  EXPECT_TRUE(store_->schools(unknown).empty());
}

// Each order walked in pages while records arrive between them, for the
// last school of a page, for one given before and for one not given yet:
// the next page goes on from where the last ended, whatever those schools'
// values are now. So no school is given twice when records move schools
// ahead, every school that got none meanwhile comes once and in order, and
// a school moved behind the walk (a good record lowers its share) costs no
// other school its place.
TEST_P(RecordStoreTest, PagesGoOnFromWhereTheLastEndedWhileRecordsArrive) {
  using server::SchoolOrder;
  struct Case {
    SchoolOrder order;
    const char* arriving;  // the verdict of the records that arrive
    bool noneTwice;        // false: the changed schools move behind the walk
  };
  const Case cases[] = {
      {SchoolOrder::kLastSeen, "match", true}, {SchoolOrder::kTrouble, "cross_carrier", true},
      {SchoolOrder::kTrouble, "match", false}, {SchoolOrder::kName, "match", true},
      {SchoolOrder::kRecords, "match", true},
  };
  // Shares and counts apart in every order: school i has i + 1 records, of
  // which i % 3 are bad.
  const int kSchools = 9;
  auto name = [](int i) { return "走" + std::to_string(i); };
  for (int i = 0; i < kSchools; ++i) {
    for (int r = 0; r <= i; ++r) {
      store(smallRecord(name(i), r < i % 3 ? "cross_carrier" : "match", "电信", {}));
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.order)) + " " + c.arriving);
    SchoolQuery query;
    query.order = c.order;
    std::vector<std::string> before = keysOf(store_->schools(query));
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kSchools));
    query.limit = 3;
    std::vector<std::string> walked;
    std::set<std::string> changed;
    for (int pages = 0; pages < 20; ++pages) {
      std::vector<SchoolSummary> page = store_->schools(query);
      for (const auto& school : page) walked.push_back(school.schoolKey);
      if (page.size() < 3) break;
      query.after = server::keysetOf(page.back());
      // In a later second, so that the arriving records move last_seen.
      if (c.order == SchoolOrder::kLastSeen) nextSecond(std::time(nullptr));
      std::vector<std::string> notYet;
      for (const std::string& key : before) {
        if (std::find(walked.begin(), walked.end(), key) == walked.end()) notYet.push_back(key);
      }
      std::vector<std::string> arriving = {page.back().schoolKey, walked.front()};
      if (!notYet.empty()) arriving.push_back(notYet.back());
      for (const std::string& key : arriving) {
        store(smallRecord(key, c.arriving, "电信", {}));
        changed.insert(key);
      }
    }
    std::map<std::string, int> times;
    for (const std::string& key : walked) ++times[key];
    std::vector<std::string> unchangedWalked, unchangedBefore;
    for (const std::string& key : walked) {
      if (!changed.count(key)) unchangedWalked.push_back(key);
    }
    for (const std::string& key : before) {
      if (!changed.count(key)) unchangedBefore.push_back(key);
    }
    ASSERT_FALSE(unchangedBefore.empty());
    EXPECT_EQ(unchangedWalked, unchangedBefore);
    if (c.noneTwice) {
      for (const auto& [key, count] : times) EXPECT_EQ(count, 1) << key;
    }
  }
}

// Schools in every situation of the ranking, stored in this order (so their
// ids and last seen times rise in it): the school, then its records.
struct RankedSchool {
  const char* school;
  std::vector<std::pair<const char*, const char*>> records;  // verdict, public carrier
};
const RankedSchool kRanked[] = {
    {"丁校", {{"cross_carrier", "电信"}, {"match", "电信"}, {"match", "联通"}}},  // 1 of 3
    {"戊校",
     {{"cross_carrier", "联通"}, {"cross_carrier", "联通"}, {"match", "联通"},
      {"match", "联通"}, {"match", "联通"}, {"match", "联通"}}},  // 2 of 6: the same share
    {"己校", {{"match", "电信"}, {"match", "联通"}}},  // none bad; a tie of carriers
    {"庚校", {{"unknown", "未知"}}},                   // neither good nor bad
    {"乙校", {{"fake_ip", "移动"}}},                   // 1 of 1
    {"丙校", {{"probe_failed", "移动"}}},              // 1 of 1, seen later
    {"甲校", {{"cross_carrier", "电信"}, {"cross_carrier", "电信"}}},  // 2 of 2
};

TEST_P(RecordStoreTest, TheDatabaseRanksSortsPagesAndTotalsTheSchools) {
  for (const RankedSchool& school : kRanked) {
    for (const auto& [verdict, carrier] : school.records) {
      store(smallRecord(school.school, verdict, carrier, {}));
    }
  }
  using Names = std::vector<std::string>;
  auto inOrder = [&](server::SchoolOrder order, SchoolQuery query = {}) {
    query.order = order;
    return keysOf(store_->schools(query));
  };
  // The ranking: share, then bad records, then last seen, then the later school.
  EXPECT_EQ(inOrder(server::SchoolOrder::kTrouble),
            (Names{"甲校", "丙校", "乙校", "戊校", "丁校", "庚校", "己校"}));
  // ... which is the pure rule's order of the same states.
  std::vector<SchoolSummary> ranked = store_->schools({});
  std::sort(ranked.begin(), ranked.end(), [](const SchoolSummary& a, const SchoolSummary& b) {
    if (server::inMoreTrouble(a.state, b.state)) return true;
    if (server::inMoreTrouble(b.state, a.state)) return false;
    return a.id > b.id;
  });
  EXPECT_EQ(keysOf(ranked), inOrder(server::SchoolOrder::kTrouble));
  Names byName = inOrder(server::SchoolOrder::kLastSeen);
  std::sort(byName.begin(), byName.end());  // the keys, bytewise
  EXPECT_EQ(inOrder(server::SchoolOrder::kName), byName);
  EXPECT_EQ(inOrder(server::SchoolOrder::kRecords),
            (Names{"戊校", "丁校", "甲校", "己校", "丙校", "乙校", "庚校"}));
  EXPECT_EQ(inOrder(server::SchoolOrder::kLastSeen),
            (Names{"甲校", "丙校", "乙校", "庚校", "己校", "戊校", "丁校"}));
  // Filters apply before the order and the page.
  EXPECT_EQ(inOrder(server::SchoolOrder::kTrouble,
                    schoolQuery("cross_carrier", std::nullopt, std::nullopt)),
            (Names{"甲校", "戊校", "丁校"}));
  EXPECT_EQ(inOrder(server::SchoolOrder::kRecords, schoolQuery(std::nullopt, "移动", std::nullopt)),
            (Names{"丙校", "乙校"}));

  // Every order in pages of 2, by keyset and by offset, gives the whole list.
  for (server::SchoolOrder order : {server::SchoolOrder::kTrouble, server::SchoolOrder::kName,
                                    server::SchoolOrder::kRecords, server::SchoolOrder::kLastSeen}) {
    SCOPED_TRACE(static_cast<int>(order));
    Names whole = inOrder(order);
    SchoolQuery keyset;
    keyset.order = order;
    keyset.limit = 2;
    SchoolQuery offset = keyset;
    Names byKeyset, byOffset;
    for (int pages = 0; pages < 10; ++pages) {
      std::vector<SchoolSummary> page = store_->schools(keyset);
      for (const auto& school : page) byKeyset.push_back(school.schoolKey);
      if (page.size() < 2) break;
      keyset.after = server::keysetOf(page.back());
    }
    for (int pages = 0; pages < 10; ++pages) {
      Names page = keysOf(store_->schools(offset));
      byOffset.insert(byOffset.end(), page.begin(), page.end());
      if (page.size() < 2) break;
      offset.offset += 2;
    }
    EXPECT_EQ(byKeyset, whole);
    EXPECT_EQ(byOffset, whole);
  }

  // The totals count every matching school, by its main public carrier.
  auto totals = store_->schoolTotals({});
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->schools, 7);
  EXPECT_EQ(totals->records, 16);
  using Verdicts = std::map<std::string, std::int64_t>;
  EXPECT_EQ(totals->verdictsByMainCarrier,
            (std::map<std::string, Verdicts>{
                {"电信", {{"cross_carrier", 3}, {"match", 4}}},
                {"移动", {{"fake_ip", 1}, {"probe_failed", 1}}},
                {"联通", {{"cross_carrier", 2}, {"match", 4}}},
                {"未知", {{"unknown", 1}}}}));
  auto crossing = store_->schoolTotals(schoolQuery("cross_carrier", std::nullopt, "校"));
  ASSERT_TRUE(crossing.has_value());
  EXPECT_EQ(crossing->schools, 3);
  EXPECT_EQ(crossing->records, 11);
  auto none = store_->schoolTotals(schoolQuery(std::nullopt, std::nullopt, "没有"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->schools, 0);
  EXPECT_TRUE(none->verdictsByMainCarrier.empty());
}

TEST_P(RecordStoreTest, ADayLeavingTheRecentWindowTakesItsRecordsOutOfTheRanking) {
  store_->close();
  std::atomic<std::int64_t> daysLater{0};
  server::StoreOptions options;
  options.recentDays = 3;
  options.clock = [&] {
    return static_cast<std::int64_t>(std::time(nullptr)) + daysLater.load() * 86400;
  };
  store_ = backend_->open(options);
  ASSERT_NE(store_, nullptr);
  store(smallRecord("甲校", "cross_carrier", "电信", {"联通"}));
  store(smallRecord("乙校", "match", "电信", {"电信"}));
  SchoolQuery ranking;
  ranking.order = server::SchoolOrder::kTrouble;
  using Names = std::vector<std::string>;
  EXPECT_EQ(keysOf(store_->schools(ranking)), (Names{"甲校", "乙校"}));

  // Two days on, today is still the window's first day.
  daysLater = 2;
  std::vector<SchoolSummary> still = store_->schools(ranking);
  ASSERT_EQ(keysOf(still), (Names{"甲校", "乙校"}));
  EXPECT_EQ(still[0].state.recentBad(), 1);

  // A day later it has left: both windows are empty, and the later seen leads.
  daysLater = 3;
  for (int instance = 0; instance < 2; ++instance) {
    SCOPED_TRACE(instance);
    // A second instance on the same database moves its window too, and
    // finds nothing more to take out.
    std::unique_ptr<RecordStore> second;
    if (instance == 1) {
      second = backend_->open(options);
      ASSERT_NE(second, nullptr);
      EXPECT_TRUE(second->moveRecentWindow());
    }
    RecordStore& reader = instance == 0 ? *store_ : *second;
    std::vector<SchoolSummary> moved = reader.schools(ranking);
    ASSERT_EQ(keysOf(moved), (Names{"乙校", "甲校"}));
    for (const SchoolSummary& school : moved) {
      EXPECT_EQ(school.state.recentRecords(), 0) << school.school;
      EXPECT_TRUE(school.state.recentVerdicts.empty()) << school.school;
      EXPECT_EQ(school.records, 1) << school.school;  // all-time counts stay
    }
    EXPECT_EQ(moved[1].state.latestVerdict, "cross_carrier");  // so does the badge
    if (second) second->close();
  }
  EXPECT_TRUE(store_->moveRecentWindow());
  auto again = store_->school(store_->schools({})[1].id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state.recentRecords(), 0);
}

TEST_P(RecordStoreTest, AnyErrorInAReadIsLoggedAndThrownAsAStoreFailure) {
  std::int64_t id = store(smallRecord("甲校", "match", "电信", {"电信"}));
  store_->close();
  std::atomic<int> throwKind{-1};
  auto faults = std::make_shared<server::StoreFaults>();
  faults->beforeRead = [&] { throwFault(throwKind.load()); };
  store_ = backend_->open(writerOptions(100, 100, faults));
  ASSERT_NE(store_, nullptr);
  for (int kind = 0; kind < kFaultKinds; ++kind) {
    SCOPED_TRACE(kind);
    throwKind = kind;
    EXPECT_THROW(store_->schools({}), server::StoreReadFailed);
    EXPECT_THROW(store_->schoolTotals({}), server::StoreReadFailed);
    EXPECT_THROW(store_->record(id), server::StoreReadFailed);
    EXPECT_THROW(store_->records({}), server::StoreReadFailed);
    EXPECT_THROW(store_->session("x"), server::StoreReadFailed);
    throwKind = -1;
    // The readers go on; so does the writer.
    ASSERT_TRUE(store_->record(id).has_value());
    EXPECT_EQ(store_->schools({}).size(), 1u);
  }
  EXPECT_GT(store(smallRecord("乙校", "match", "电信", {"电信"})), id);
}

TEST_P(RecordStoreTest, AListTheDatabaseFailsToReadIsThrownNotEmpty) {
  // An empty list would tell the operator there is nothing; a failed read
  // must reach the caller as a failure.
  std::int64_t id = store(smallRecord("甲校", "match", "电信", {"电信"}));
  backend_->execute("ALTER TABLE schools RENAME TO schools_away");
  backend_->execute("ALTER TABLE records RENAME TO records_away");
  EXPECT_THROW(store_->schools({}), server::StoreReadFailed);
  EXPECT_THROW(store_->records({}), server::StoreReadFailed);
  backend_->execute("ALTER TABLE schools_away RENAME TO schools");
  backend_->execute("ALTER TABLE records_away RENAME TO records");
  EXPECT_EQ(store_->schools({}).size(), 1u);
  ASSERT_EQ(store_->records({}).size(), 1u);
  EXPECT_EQ(store_->records({})[0].id, id);
}

TEST_P(RecordStoreTest, RetentionDeletesInChunksAndKeepsCountsRight) {
  // More records than one retention chunk, from two schools.
  const int kOld = 4500;
  std::atomic<int> stored{0};
  for (int i = 0; i < kOld; ++i) {
    store_->storeRecord(smallRecord(i % 2 ? "甲" : "乙", "match", "电信", {"电信"}),
                        [&](std::optional<std::int64_t> id) { stored += id ? 1 : 0; });
  }
  store_->close();
  EXPECT_EQ(stored.load(), kOld);
  store_ = backend_->open();
  std::int64_t cutoff = nextSecond(std::time(nullptr));
  store(smallRecord("甲", "unknown", "未知", {}));
  EXPECT_EQ(store_->deleteRecordsBefore(cutoff), kOld);
  std::vector<SchoolSummary> kept = store_->schools({});
  ASSERT_EQ(keysOf(kept), std::vector<std::string>{"甲"});
  expectCounts(kept[0], {1, {{"unknown", 1}}, {{"未知", 1}}, {}});
}

TEST_P(RecordStoreTest, AdministratorsTokensAndSessions) {
  EXPECT_FALSE(store_->adminPasswordHash("admin").has_value());
  EXPECT_TRUE(store_->setAdminPassword("admin", "$argon2id$v=19$first"));
  EXPECT_TRUE(store_->setAdminPassword("admin", "$argon2id$v=19$second"));
  EXPECT_TRUE(store_->setAdminPassword("王老师", "$argon2id$v=19$other"));
  EXPECT_EQ(store_->adminPasswordHash("admin"), "$argon2id$v=19$second");
  EXPECT_EQ(store_->adminPasswordHash("王老师"), "$argon2id$v=19$other");
  EXPECT_FALSE(store_->adminPasswordHash("Admin").has_value());

  EXPECT_TRUE(store_->addApiToken("tok1", {"exporter", "hash-1"}));
  EXPECT_FALSE(store_->addApiToken("tok1", {"someone else", "hash-2"}));  // ids are unique
  std::optional<server::ApiToken> token = store_->apiToken("tok1");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->name, "exporter");
  EXPECT_EQ(token->hash, "hash-1");
  EXPECT_FALSE(store_->apiToken("tok2").has_value());

  std::int64_t now = std::time(nullptr);
  EXPECT_TRUE(store_->createSession("live", {"admin", "csrf-1", now + 3600}));
  EXPECT_TRUE(store_->createSession("expired", {"admin", "csrf-2", now - 1}));
  std::optional<server::AdminSession> live = store_->session("live");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->user, "admin");
  EXPECT_EQ(live->csrfToken, "csrf-1");
  EXPECT_EQ(live->expiresAt, now + 3600);
  EXPECT_FALSE(store_->session("expired").has_value());
  EXPECT_FALSE(store_->session("nobody").has_value());
  EXPECT_TRUE(store_->deleteSession("live"));
  EXPECT_FALSE(store_->session("live").has_value());

  // What is set survives reopening the store.
  store_->close();
  store_ = backend_->open();
  EXPECT_EQ(store_->adminPasswordHash("admin"), "$argon2id$v=19$second");
  EXPECT_TRUE(store_->apiToken("tok1").has_value());
}

TEST_P(RecordStoreTest, ManyThreadsStoringGetEachAnswerOnceWithUniqueIds) {
  const int kThreads = 8;
  const int kEach = 150;
  std::mutex mutex;
  std::multiset<std::int64_t> ids;
  std::atomic<int> refused{0};
  std::atomic<int> pending{kThreads * kEach};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        store_->storeRecord(sampleRecord(t * kEach + i), [&](std::optional<std::int64_t> id) {
          if (id) {
            std::lock_guard lock(mutex);
            ids.insert(*id);
          } else {
            ++refused;
          }
          --pending;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 3000 && pending.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pending.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());

  // Closing answers what is queued; afterwards records are refused at once.
  store_->close();
  std::optional<std::optional<std::int64_t>> late;
  store_->storeRecord(sampleRecord(0), [&](std::optional<std::int64_t> id) { late = id; });
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());

  store_ = backend_->open();
  EXPECT_EQ(allRecords(*store_).size(), static_cast<std::size_t>(kThreads * kEach));
  SchoolQuery every;
  every.limit = 10000;
  std::vector<SchoolSummary> schools = store_->schools(every);
  EXPECT_EQ(schools.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_P(RecordStoreTest, AFullQueueRefusesAtOnceAndTheRestIsStored) {
  store_->close();
  store_ = backend_->open(writerOptions(4, 1, nullptr));
  std::atomic<int> stored{0};
  std::atomic<int> answered{0};
  auto count = [&](std::optional<std::int64_t> id) {
    stored += id ? 1 : 0;
    ++answered;
  };
  int refusedAtOnce = 0;
  {
    std::unique_ptr<WriterBlock> block = backend_->blockWriter();
    store_->storeRecord(sampleRecord(0), count);  // the writer takes it and waits
    for (int i = 0; i < 1000 && store_->queuedRecords() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(store_->queuedRecords(), 0u);  // taken: the queue's four places are free
    for (int i = 1; i <= 7; ++i) {
      int answeredBefore = answered.load();
      auto start = std::chrono::steady_clock::now();
      store_->storeRecord(sampleRecord(i), count);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      if (answered.load() > answeredBefore) ++refusedAtOnce;
    }
    EXPECT_EQ(stored.load(), 0);
    EXPECT_FALSE(store_->healthy());  // a full queue is reported
  }
  for (int i = 0; i < 1000 && answered.load() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(refusedAtOnce, 3);
  EXPECT_EQ(stored.load(), 5);
  EXPECT_EQ(store_->records({}).size(), 5u);
  EXPECT_TRUE(store_->healthy());
}

// Whatever goes wrong inside the writer (an allocation, a number that does
// not convert, something that is no std::exception at all) ends that batch
// only: its records are refused, none of them is stored, the records before
// and after are, and the store says it is unhealthy until it has recovered.
TEST_P(RecordStoreTest, AnyErrorInTheWriterRefusesItsBatchAndTheStoreGoesOn) {
  store_->close();
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::atomic<int> throwKind{-1};  // the next fault, thrown at the batch's second record
  auto faults = std::make_shared<server::StoreFaults>();
  faults->beforeInsert = [&](std::size_t index) {
    for (int i = 0; i < 1000 && hold.load(); ++i) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (index == 1) throwFault(throwKind.exchange(-1));
  };
  store_ = backend_->open(writerOptions(100, 100, faults));
  ASSERT_NE(store_, nullptr);

  std::set<std::string> storedSchools;
  std::set<std::string> refusedSchools;
  for (int kind = 0; kind < kFaultKinds; ++kind) {
    SCOPED_TRACE(kind);
    // The first record holds the writer while three more queue behind it;
    // those three are one batch, and its second record throws.
    auto answers = std::make_shared<std::vector<std::promise<std::optional<std::int64_t>>>>(4);
    std::vector<std::future<std::optional<std::int64_t>>> results;
    for (auto& answer : *answers) results.push_back(answer.get_future());
    hold = true;
    held = false;
    for (int i = 0; i < 4; ++i) {
      store_->storeRecord(sampleRecord(10 * kind + i),
                          [answers, i](std::optional<std::int64_t> id) {
                            (*answers)[static_cast<std::size_t>(i)].set_value(id);
                          });
      if (i == 0) {
        for (int wait = 0; wait < 1000 && !held.load(); ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(held.load());
      }
    }
    throwKind = kind;
    hold = false;
    for (auto& result : results) {
      ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    EXPECT_TRUE(results[0].get().has_value());
    storedSchools.insert(sampleRecord(10 * kind).data.School);
    for (int i = 1; i < 4; ++i) {
      EXPECT_FALSE(results[static_cast<std::size_t>(i)].get().has_value()) << i;
      refusedSchools.insert(sampleRecord(10 * kind + i).data.School);
    }
    bool recovered = false;
    for (int i = 0; i < 300 && !recovered; ++i) {
      recovered = store_->healthy();
      if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(recovered);
    RecordToStore after = sampleRecord(10 * kind + 9);
    store(after);
    storedSchools.insert(after.data.School);
  }

  std::set<std::string> found;
  for (const StoredRecord& record : allRecords(*store_)) found.insert(record.data.School);
  EXPECT_EQ(found, storedSchools);
  // Nothing of a refused batch reached the summaries either.
  std::set<std::string> summarized;
  for (const SchoolSummary& school : store_->schools({})) {
    summarized.insert(school.school);
    EXPECT_EQ(school.records, 1) << school.school;
  }
  EXPECT_EQ(summarized, storedSchools);
}

TEST_P(RecordStoreTest, ReopeningKeepsRecordsAndAppliesNoStepTwice) {
  std::int64_t id = store(sampleRecord(1));
  store_->close();
  store_.reset();
  for (int i = 0; i < 2; ++i) {
    store_ = backend_->open();
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_->record(id).has_value());
    expectSameRecord(*store_->record(id), sampleRecord(1));
  }
  EXPECT_GT(store(sampleRecord(2)), id);
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netcheck::testing
