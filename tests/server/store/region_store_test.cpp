// The official list's regions as the store reads them: the region table and
// the never-seen list against a hand count, and every read of an account
// scoped to a region, on an SQLite file and on a PostgreSQL server.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>

#include "sample_records.h"
#include "store_backend.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

using server::RegionCoverage;
using server::RegionScope;

// A registered school of the small list below: where it is, and what it sent.
struct ListedSchool {
  const char* name;
  const char* code;
  const char* city;
  const char* district;
  int listed;               // 1 in the current list, 0 不在名录
  const char* oldVerdict;   // a record that has left the recent window, or none
  const char* newVerdict;   // a record now, or none
};

// By hand: 杭州市 has 4 listed schools, 2 seen in the window (西湖二中,
// 上城一中), 1 never seen (西湖三中), 2 bad now (西湖一中's latest is
// cross_carrier, 上城一中's fake_ip); 宁波市 1 listed, never seen. 海曙二中
// (不在名录) and the unregistered 野鸡学校 count nowhere.
constexpr ListedSchool kList[] = {
    {"西湖一中", "3301000001", "杭州市", "西湖区", 1, "cross_carrier", nullptr},
    {"西湖二中", "3301000002", "杭州市", "西湖区", 1, "fake_ip", "match"},
    {"西湖三中", "3301000003", "杭州市", "西湖区", 1, nullptr, nullptr},
    {"上城一中", "3301000004", "杭州市", "上城区", 1, nullptr, "fake_ip"},
    {"海曙一中", "3302000001", "宁波市", "海曙区", 1, nullptr, nullptr},
    {"海曙二中", "3302000002", "宁波市", "海曙区", 0, nullptr, "probe_failed"},
};
constexpr const char* kUnregistered = "野鸡学校";

class RegionStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = StoreBackend::make(GetParam(), &why);
    if (!backend_) GTEST_SKIP() << why;
    store_ = backend_->open();
    ASSERT_NE(store_, nullptr);
    for (const ListedSchool& school : kList) {
      if (school.oldVerdict) record(school.name, school.oldVerdict);
    }
    // The window has left the days of the schools seen only then, as its
    // move leaves a school: no recent counts, no day rows.
    for (const ListedSchool& school : kList) {
      if (!school.oldVerdict || school.newVerdict) continue;
      std::string id = "(SELECT id FROM schools WHERE school_key = '" + std::string(school.name) + "')";
      backend_->execute("DELETE FROM school_days WHERE school_id = " + id);
      backend_->execute("UPDATE schools SET recent_probe_failed = 0, recent_fake_ip = 0,"
                        " recent_unknown = 0, recent_match = 0, recent_cross_carrier = 0"
                        " WHERE school_key = '" + std::string(school.name) + "'");
    }
    for (const ListedSchool& school : kList) {
      if (school.newVerdict) record(school.name, school.newVerdict);
    }
    record(kUnregistered, "cross_carrier");
    // The list as an import leaves it: the schools that sent records are
    // linked, the others are rows without records.
    for (const ListedSchool& school : kList) {
      std::string values = "'" + std::string(school.code) + "', '" + school.city + "', '" +
                           school.district + "', " + std::to_string(school.listed);
      if (school.oldVerdict || school.newVerdict) {
        backend_->execute("UPDATE schools SET (code, city, district, listed) = (SELECT " + values +
                          ") WHERE school_key = '" + school.name + "'");
      } else {
        backend_->execute(
            "INSERT INTO schools (school_key, school, records, last_seen, code, city, district,"
            " listed) VALUES ('" + std::string(school.name) + "', '" + school.name + "', 0, 0, " +
            values + ")");
      }
    }
  }
  void TearDown() override {
    if (store_) store_->close();
  }

  std::int64_t record(const std::string& school, const std::string& verdict) {
    auto id = storeAndWait(*store_, smallRecord(school, verdict, "电信", {"电信"}));
    EXPECT_TRUE(id.has_value()) << school;
    ids_[school] = id.value_or(0);
    return id.value_or(0);
  }

  std::int64_t schoolId(const std::string& name) {
    server::SchoolQuery query;
    query.search = name;
    for (const auto& school : store_->schools(query)) {
      if (school.schoolKey == name) return school.id;
    }
    ADD_FAILURE() << "no school " << name;
    return 0;
  }

  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<server::RecordStore> store_;
  std::map<std::string, std::int64_t> ids_;  // each school's latest record
};

std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>>
rowsOf(const std::vector<RegionCoverage>& rows) {
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>> out;
  for (const RegionCoverage& row : rows) {
    out.emplace_back(row.region, row.registered, row.seenRecently, row.neverSeen, row.badNow);
  }
  return out;
}

TEST_P(RegionStoreTest, TheRegionTableAddsUpToAHandCountOfTheList) {
  using Rows = decltype(rowsOf({}));
  const RegionScope whole;
  const RegionScope hangzhou{"杭州市", std::nullopt};
  const RegionScope xihu{"杭州市", "西湖区"};
  struct Case {
    const char* name;
    RegionScope scope, region;
    Rows expected;
  } cases[] = {
      {"by city", whole, whole, {{"宁波市", 1, 0, 1, 0}, {"杭州市", 4, 2, 1, 2}}},
      {"by district of a city", whole, hangzhou,
       {{"上城区", 1, 1, 0, 1}, {"西湖区", 3, 1, 1, 1}}},
      {"a district's account by city", xihu, whole, {{"杭州市", 3, 1, 1, 1}}},
      {"a city's account asking for another", hangzhou, RegionScope{"宁波市", std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = store_->regionCoverage(c.scope, c.region);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rowsOf(*rows), c.expected);
  }
}

TEST_P(RegionStoreTest, NeverSeenSchoolsComeByCodeInPagesAndInScope) {
  auto names = [&](server::NeverSeenQuery query) {
    std::vector<std::string> found;
    for (;;) {
      auto page = store_->neverSeenSchools(query);
      EXPECT_TRUE(page.has_value());
      if (!page || page->empty()) return found;
      for (const auto& school : *page) found.push_back(school.code + " " + school.name);
      query.afterCode = page->back().code;
    }
  };
  using Names = std::vector<std::string>;
  server::NeverSeenQuery all;
  all.limit = 1;  // a page a school: the keyset must carry on from each
  EXPECT_EQ(names(all), (Names{"3301000003 西湖三中", "3302000001 海曙一中"}));
  server::NeverSeenQuery ofHangzhou = all;
  ofHangzhou.scope = {"杭州市", std::nullopt};
  EXPECT_EQ(names(ofHangzhou), (Names{"3301000003 西湖三中"}));
  server::NeverSeenQuery filtered = all;
  filtered.region = {"宁波市", "海曙区"};
  EXPECT_EQ(names(filtered), (Names{"3302000001 海曙一中"}));
  filtered.scope = {"杭州市", "上城区"};
  EXPECT_EQ(names(filtered), Names{});
}

TEST_P(RegionStoreTest, TheRegionsOfTheListByCityThenDistrict) {
  auto regions = store_->regions({});
  ASSERT_TRUE(regions.has_value());
  std::vector<std::string> texts;
  for (const RegionScope& region : *regions) texts.push_back(server::scopeText(region));
  EXPECT_EQ(texts, (std::vector<std::string>{"宁波市/海曙区", "杭州市/上城区", "杭州市/西湖区"}));
  auto ofNingbo = store_->regions({"宁波市", std::nullopt});
  ASSERT_TRUE(ofNingbo.has_value());
  EXPECT_EQ(ofNingbo->size(), 1u);
}

// Every read that lists, counts or finds a school or record, for an account
// of 杭州市/西湖区: what it finds of a school inside, of one outside (上城一中)
// and of an unregistered name.
TEST_P(RegionStoreTest, EveryReadOfAScopedAccountKeepsToItsSchools) {
  const RegionScope xihu{"杭州市", "西湖区"};
  std::int64_t inside = schoolId("西湖二中");
  std::int64_t outside = schoolId("上城一中");
  std::int64_t unregistered = schoolId(kUnregistered);
  std::set<std::string> allowed = {"西湖一中", "西湖二中", "西湖三中"};

  server::SchoolQuery everything;
  everything.scope = xihu;
  std::set<std::string> listed;
  for (const auto& school : store_->schools(everything)) listed.insert(school.schoolKey);
  EXPECT_EQ(listed, allowed);
  auto totals = store_->schoolTotals(everything);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->schools, 3);
  EXPECT_EQ(totals->records, 3);  // 西湖一中's one and 西湖二中's two
  everything.verdict = "fake_ip";  // a filter the kept totals serve alone
  totals = store_->schoolTotals(everything);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->schools, 1);

  EXPECT_TRUE(store_->school(inside, xihu).has_value());
  EXPECT_FALSE(store_->school(outside, xihu).has_value());
  EXPECT_FALSE(store_->school(unregistered, xihu).has_value());
  EXPECT_TRUE(store_->school(unregistered, {}).has_value());

  EXPECT_TRUE(store_->record(ids_["西湖二中"], xihu).has_value());
  EXPECT_FALSE(store_->record(ids_["上城一中"], xihu).has_value());
  EXPECT_FALSE(store_->record(ids_[kUnregistered], xihu).has_value());

  auto history = store_->schoolHistory(outside, 0, 100, xihu);
  ASSERT_TRUE(history.has_value());
  EXPECT_TRUE(history->empty());
  history = store_->schoolHistory(inside, 0, 100, xihu);
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 2u);

  for (std::optional<std::string> verdict : {std::optional<std::string>(),
                                             std::optional<std::string>("fake_ip")}) {
    server::RecordQuery records;
    records.scope = xihu;
    records.verdict = verdict;
    std::set<std::string> seen;
    for (const auto& record : store_->records(records)) seen.insert(record.derived.schoolKey);
    EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), seen.begin(), seen.end()))
        << verdict.value_or("all");
    EXPECT_FALSE(seen.empty());
    records.schoolKey = "上城一中";
    EXPECT_TRUE(store_->records(records).empty());
  }
  auto after = store_->recordsAfter(0, 1000, xihu);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 3u);
  for (const auto& record : *after) EXPECT_TRUE(allowed.count(record.derived.schoolKey));
}

// A target limited to a district is told only of its schools; the overview's
// lists of notifications keep to the reader's scope.
TEST_P(RegionStoreTest, AScopedTargetHearsOnlyOfItsOwnSchools) {
  server::NotificationOutbox* outbox = store_->outbox();
  ASSERT_NE(outbox, nullptr);
  server::NotifyPlan plan;
  plan.quietSeconds = 0;
  plan.recentDays = 3;
  plan.targets = {{"whole", "webhook 127.0.0.1"},
                  {"xihu", "webhook 127.0.0.1 西湖", {"杭州市", "西湖区"}},
                  {"ningbo", "webhook 127.0.0.1 宁波", {"宁波市", std::nullopt}}};
  std::int64_t now = std::time(nullptr);
  EXPECT_GT(outbox->queueStateChanges(plan, now), 0);
  auto schoolsTold = [&](const std::string& target) {
    std::set<std::string> told;
    for (const auto& entry : outbox->recentNotifications(100)) {
      if (entry.target == target) told.insert(entry.school);
    }
    return told;
  };
  // Bad now, so told: 西湖一中, 上城一中, 海曙二中 (不在名录, still in 宁波市)
  // and the unregistered name; 西湖二中 was first seen bad, then good.
  std::set<std::string> whole = schoolsTold("webhook 127.0.0.1");
  EXPECT_TRUE(whole.count(kUnregistered));
  EXPECT_TRUE(whole.count("上城一中"));
  for (const auto& name : schoolsTold("webhook 127.0.0.1 西湖")) {
    EXPECT_TRUE(name == "西湖一中" || name == "西湖二中") << name;
  }
  EXPECT_EQ(schoolsTold("webhook 127.0.0.1 西湖").count("西湖一中"), 1u);
  EXPECT_EQ(schoolsTold("webhook 127.0.0.1 宁波"), (std::set<std::string>{"海曙二中"}));

  std::set<std::string> seenByXihu;
  for (const auto& entry : outbox->recentNotifications(100, {"杭州市", "西湖区"})) {
    seenByXihu.insert(entry.school);
  }
  EXPECT_FALSE(seenByXihu.empty());
  for (const auto& name : seenByXihu) {
    EXPECT_TRUE(name == "西湖一中" || name == "西湖二中") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RegionStoreTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace netcheck::testing
