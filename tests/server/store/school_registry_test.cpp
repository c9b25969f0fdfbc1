/*
 * Tests the school registry against each store backend: importing an official school list,
 * matching typed school names and aliases to registered schools, assigning unregistered names to
 * schools and undoing that, and the row checks a list gets before anything is written. Each
 * parameterized test opens a store through StoreBackend, skipping when the backend cannot be made.
 * It stores records through the fixture's store() helper and reads schools back keyed by
 * schoolKey. After every change that moves records between schools, expectCountsAgreeWithRecords
 * checks that the kept totals equal a recount and that each school's counts equal its own records.
 */
#include "store/school_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/school_key.h"
#include "sample_records.h"
#include "store/record_store.h"
#include "store_backend.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

using server::AssignOutcome;
using server::ImportOptions;
using server::ImportReport;
using server::ListedSchool;
using server::RecordStore;
using server::SchoolRegistry;
using server::SchoolSummary;
using server::SchoolTotals;

// Builds one list row. line is the row's line in the imported file, which refusals report; it
// defaults to 0 where a test doesn't check it.
ListedSchool listed(std::string code, std::string name, std::string city, std::string district,
                    std::vector<std::string> aliases = {}, int line = 0) {
  return {std::move(code),     std::move(name),    std::move(city),
          std::move(district), std::move(aliases), line};
}

// A record typed with `school` at the console, keyed as the server keys it.
server::RecordToStore typed(const std::string& school, const std::string& verdict = "match",
                            const std::string& carrier = "电信") {
  server::RecordToStore record = smallRecord(school, verdict, carrier, {carrier});
  // smallRecord keys by the raw name; schoolKey() swaps in the server's key, so names that differ
  // only by surrounding spaces share one key.
  record.derived.schoolKey = server::schoolKey(school);
  return record;
}

// Runs once per backend name given to INSTANTIATE_TEST_SUITE_P; GetParam() returns that name.
class SchoolRegistryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = StoreBackend::make(GetParam(), &why);
    // GTEST_SKIP in SetUp skips the test body, so a backend that cannot be made here gives a
    // skipped test, not a failure.
    if (!backend_) GTEST_SKIP() << why;
    store_ = backend_->open();
    ASSERT_NE(store_, nullptr);
    registry_ = store_->registry();
    ASSERT_NE(registry_, nullptr);
  }

  void store(const std::string& school, const std::string& verdict = "match",
             const std::string& carrier = "电信") {
    // ASSERT in a void helper only returns from the helper, so the calling test carries on after a
    // failed store.
    ASSERT_TRUE(storeAndWait(*store_, typed(school, verdict, carrier)).has_value());
  }

  ImportReport import(const std::vector<ListedSchool>& list, ImportOptions options = {}) {
    std::optional<ImportReport> report = registry_->importList(list, options);
    // EXPECT rather than ASSERT because the helper returns a value. On failure an empty report
    // comes back, so later checks fail on its fields instead of crashing.
    EXPECT_TRUE(report.has_value());
    return report.value_or(ImportReport{});
  }

  std::map<std::string, SchoolSummary> schoolsByKey() {
    server::SchoolQuery query;
    query.order = server::SchoolOrder::kName;
    std::map<std::string, SchoolSummary> found;
    // The vector is a temporary, so moving each summary out of it into the map is fine.
    for (SchoolSummary& s : store_->schools(query)) found[s.schoolKey] = std::move(s);
    return found;
  }

  // The overview's kept totals must equal what recount-totals makes of the
  // schools, and each school's counts what its records add up to.
  void expectCountsAgreeWithRecords() {
    // Order matters: the kept totals are read first, recountTotals then rebuilds them, and the
    // second read gives the recount. Read the other way round, the recount would be compared with
    // itself.
    std::optional<SchoolTotals> kept = store_->schoolTotals({});
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(store_->recountTotals().has_value());
    std::optional<SchoolTotals> recounted = store_->schoolTotals({});
    ASSERT_TRUE(recounted.has_value());
    EXPECT_EQ(kept->schools, recounted->schools);
    EXPECT_EQ(kept->records, recounted->records);
    EXPECT_EQ(kept->verdictsByMainCarrier, recounted->verdictsByMainCarrier);
    std::int64_t all = 0;
    for (const auto& [key, school] : schoolsByKey()) {
      server::RecordQuery query;
      query.schoolKey = key;
      // 1000 is far above any school's record count in these tests. A lower limit could truncate
      // the page and fail the size check.
      query.limit = 1000;
      std::vector<server::StoredRecord> records = store_->records(query);
      EXPECT_EQ(school.records, static_cast<std::int64_t>(records.size())) << key;
      std::map<std::string, std::int64_t> verdicts;
      for (const auto& r : records) ++verdicts[r.derived.verdict];
      for (const auto& [verdict, count] : school.verdicts) {
        EXPECT_EQ(count, verdicts[verdict]) << key << " " << verdict;
      }
      // Every record here is stored during the test, so all of them fall in the recent window.
      EXPECT_EQ(school.state.recentRecords(), school.records)
          << key << ": every record is of today";
      all += school.records;
    }
    // Summing over schools and comparing with all records catches a record counted under two
    // schools or under none.
    EXPECT_EQ(all, static_cast<std::int64_t>(allRecords(*store_).size()));
  }

  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<RecordStore> store_;
  SchoolRegistry* registry_ = nullptr;
};

TEST_P(SchoolRegistryTest, ImportedListIsExportedAsGiven) {
  std::vector<ListedSchool> list = {
      listed("3301000001", "杭州市第一中学", "杭州市", "上城区", {"杭一中", "杭州一中"}),
      listed("3301000002", "杭州市西湖小学", "杭州市", "西湖区"),
      listed("3302000001", "宁波市实验学校", "宁波市", "海曙区", {"宁波实验"}),
  };
  ImportReport report = import(list);
  EXPECT_TRUE(report.refusals.empty());
  // added lists one entry per new code. Export then returns the rows in list order with their
  // aliases intact.
  EXPECT_EQ(report.added.size(), 3u);
  std::optional<std::vector<ListedSchool>> exported = registry_->exportList();
  ASSERT_TRUE(exported.has_value());
  ASSERT_EQ(exported->size(), 3u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ((*exported)[i].code, list[i].code);
    EXPECT_EQ((*exported)[i].name, list[i].name);
    EXPECT_EQ((*exported)[i].city, list[i].city);
    EXPECT_EQ((*exported)[i].district, list[i].district);
    EXPECT_EQ((*exported)[i].aliases, list[i].aliases);
  }
  // The same list again changes nothing.
  ImportReport again = import(list);
  EXPECT_TRUE(again.added.empty());
  EXPECT_TRUE(again.changed.empty());
  // An identical re-import counts all three rows as unchanged.
  EXPECT_EQ(again.unchanged, 3);
}

TEST_P(SchoolRegistryTest, SubmissionsMatchNamesAndAliasesAndOthersStayUnregistered) {
  import({listed("3301000001", "杭州市第一中学", "杭州市", "上城区", {"杭一中"})});
  store("杭州市第一中学", "match");
  store("杭一中", "cross_carrier", "移动");
  // The leading ASCII space and the trailing U+3000 ideographic space are trimmed by schoolKey, so
  // this record matches the alias 杭一中.
  store(" 杭一中\u3000", "fake_ip");  // the same key once trimmed
  store("某某小学");
  std::map<std::string, SchoolSummary> schools = schoolsByKey();
  ASSERT_EQ(schools.count("杭州市第一中学"), 1u);
  EXPECT_EQ(schools.count("杭一中"), 0u) << "an alias has no row of its own";
  const SchoolSummary& school = schools["杭州市第一中学"];
  // The official name, the alias and the spaced alias give 1 + 1 + 1 = 3 records on the one
  // registered row.
  EXPECT_EQ(school.records, 3);
  EXPECT_EQ(school.school, "杭州市第一中学") << "a registered school keeps its official name";
  EXPECT_EQ(school.verdicts.at("cross_carrier"), 1);
  auto registration = registry_->registration(school.id);
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->code, "3301000001");
  EXPECT_EQ(registration->city, "杭州市");
  EXPECT_EQ(registration->district, "上城区");
  EXPECT_EQ(registration->aliases, std::vector<std::string>{"杭一中"});
  // The school's records, typed either way, are the school's.
  server::RecordQuery query;
  query.schoolKey = "杭州市第一中学";
  std::vector<server::StoredRecord> records = store_->records(query);
  ASSERT_EQ(records.size(), 3u);
  // The test expects newest first: records[0] is the last of the three stored.
  EXPECT_EQ(records[0].data.School, " 杭一中\u3000") << "a record keeps the name as typed";
  ASSERT_EQ(schools.count("某某小学"), 1u);
  EXPECT_FALSE(registry_->registration(schools["某某小学"].id).has_value());
  // Only 某某小学 is unmatched; both alias spellings count under the registered school.
  auto unmatched = registry_->unmatchedNames(50, 0);
  ASSERT_TRUE(unmatched.has_value());
  ASSERT_EQ(unmatched->size(), 1u);
  EXPECT_EQ((*unmatched)[0].school, "某某小学");
  EXPECT_EQ((*unmatched)[0].records, 1);
  EXPECT_GT((*unmatched)[0].lastSeen, 0);
  // matchKey resolves an alias to the registered school's id. It gives nullopt for an unregistered
  // name, even though that name has a school row of its own.
  EXPECT_EQ(registry_->matchKey("杭一中"), school.id);
  EXPECT_EQ(registry_->matchKey("某某小学"), std::nullopt);
  expectCountsAgreeWithRecords();
}

TEST_P(SchoolRegistryTest, ImportTakesInTheNamesPeopleTypedBefore) {
  store("北京市第一中学");
  store("北京一中", "cross_carrier", "联通");
  store("北京一中");
  store("别的学校");
  // Both the official name and the alias were typed before the import, so the dry run reports 2
  // names merged into the one new school. 别的学校 is left alone.
  ImportReport dry = import(
      {listed("1101000001", "北京市第一中学", "北京市", "西城区", {"北京一中"})}, {.dryRun = true});
  EXPECT_EQ(dry.added.size(), 1u);
  EXPECT_EQ(dry.namesMerged, 2);
  EXPECT_EQ(schoolsByKey().size(), 3u) << "a dry run changes nothing";
  EXPECT_TRUE(registry_->exportList()->empty());

  import({listed("1101000001", "北京市第一中学", "北京市", "西城区", {"北京一中"})});
  std::map<std::string, SchoolSummary> schools = schoolsByKey();
  // The real import folds both names' records, 1 + 2 = 3, into one row, leaving 2 schools in all.
  ASSERT_EQ(schools.size(), 2u);
  EXPECT_EQ(schools["北京市第一中学"].records, 3);
  EXPECT_EQ(schools["北京市第一中学"].verdicts.at("cross_carrier"), 1);
  EXPECT_EQ(registry_->unmatchedCount(), 1);
  expectCountsAgreeWithRecords();
}

TEST_P(SchoolRegistryTest, AssignAndUndoMoveRecordsAndKeepCountsEqualToARecount) {
  import({listed("1101000001", "北京市第一中学", "北京市", "西城区"),
          listed("1101000002", "北京市第二中学", "北京市", "东城区"),
          listed("1101000003", "上海市第一中学", "上海市", "黄浦区")});
  store("北京市第一中学");
  store("北京一中", "cross_carrier", "移动");
  store("北京一中", "probe_failed");
  auto unmatched = registry_->unmatchedNames(50, 0);
  ASSERT_TRUE(unmatched.has_value());
  ASSERT_EQ(unmatched->size(), 1u);
  // 北京一中 is no alias here, so its two records sit under an unregistered name while 北京市第一中学 has
  // one.
  EXPECT_EQ((*unmatched)[0].records, 2);
  // At most the asked-for count comes back, with the closest registered school first.
  auto suggestions = registry_->suggestions((*unmatched)[0].schoolKey, 3);
  ASSERT_TRUE(suggestions.has_value());
  ASSERT_FALSE(suggestions->empty());
  EXPECT_EQ((*suggestions)[0].name, "北京市第一中学");
  EXPECT_LE(suggestions->size(), 3u);
  std::int64_t target = (*suggestions)[0].id;

  // assign takes the unregistered name's row id, the target school's id and who did it; that last
  // one shows up in assignedAliases.
  EXPECT_EQ(registry_->assign((*unmatched)[0].id, target, "admin"), AssignOutcome::kDone);
  std::map<std::string, SchoolSummary> schools = schoolsByKey();
  EXPECT_EQ(schools.count("北京一中"), 0u);
  // 1 + 2 = 3 records, the probe_failed one among them.
  EXPECT_EQ(schools["北京市第一中学"].records, 3);
  EXPECT_EQ(schools["北京市第一中学"].verdicts.at("probe_failed"), 1);
  EXPECT_EQ(registry_->unmatchedCount(), 0);
  expectCountsAgreeWithRecords();
  // Later submissions with the name go to the school at once.
  store("北京一中");
  EXPECT_EQ(schoolsByKey()["北京市第一中学"].records, 4);
  auto assigned = registry_->assignedAliases(10);
  ASSERT_TRUE(assigned.has_value());
  ASSERT_EQ(assigned->size(), 1u);
  EXPECT_EQ((*assigned)[0].alias, "北京一中");
  EXPECT_EQ((*assigned)[0].assignedBy, "admin");
  // Assigning what is not an unregistered name, or to what is not a
  // registered school, changes nothing.
  EXPECT_EQ(registry_->assign(target, target, "admin"), AssignOutcome::kNoSuchName);
  store("无名小学");
  std::int64_t other = schoolsByKey()["无名小学"].id;
  EXPECT_EQ(registry_->assign(other, other, "admin"), AssignOutcome::kNoSuchSchool);

  // The undo splits records by the name typed. The two records typed 北京一中 before the assign and
  // the one after return to their own row, 3 in all, leaving 北京市第一中学 with 1.
  EXPECT_EQ(registry_->undoAssign("北京一中"), AssignOutcome::kDone);
  schools = schoolsByKey();
  ASSERT_EQ(schools.count("北京一中"), 1u);
  EXPECT_EQ(schools["北京一中"].records, 3);
  EXPECT_EQ(schools["北京一中"].verdicts.at("probe_failed"), 1);
  EXPECT_EQ(schools["北京市第一中学"].records, 1);
  EXPECT_EQ(schools["北京市第一中学"].verdicts.at("probe_failed"), 0);
  expectCountsAgreeWithRecords();
  // Once undone, the alias no longer exists, so a second undo finds nothing.
  EXPECT_EQ(registry_->undoAssign("北京一中"), AssignOutcome::kNoSuchAlias);
  store("北京一中");
  EXPECT_EQ(schoolsByKey()["北京一中"].records, 4) << "after the undo the name is its own again";
}

TEST_P(SchoolRegistryTest, SchoolsLeftOutStayUntilRemoved) {
  import({listed("1", "甲学校", "杭州市", "上城区", {"甲校"}),
          listed("2", "乙学校", "杭州市", "西湖区")});
  store("甲校");
  store("乙学校");
  // Code 1 is left out. Without removeMissing it stays registered but not listed, drops out of the
  // export, and its alias still matches.
  ImportReport report = import({listed("2", "乙学校", "杭州市", "西湖区")});
  ASSERT_EQ(report.left.size(), 1u);
  EXPECT_EQ(report.left[0].code, "1");
  std::map<std::string, SchoolSummary> schools = schoolsByKey();
  auto left = registry_->registration(schools["甲学校"].id);
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->listed);
  EXPECT_EQ(registry_->exportList()->size(), 1u);
  store("甲校");
  EXPECT_EQ(schoolsByKey()["甲学校"].records, 2) << "a school left out still matches";

  // A school left out keeps its names: another school cannot take them.
  ImportReport refused = import({listed("2", "乙学校", "杭州市", "西湖区"),
                                 listed("3", "丙学校", "杭州市", "西湖区", {"甲校"}, 7)});
  ASSERT_EQ(refused.refusals.size(), 1u);
  EXPECT_EQ(refused.refusals[0].line, 7);
  EXPECT_EQ(registry_->exportList()->size(), 1u) << "nothing of a refused list is written";

  ImportReport removal =
      import({listed("2", "乙学校", "杭州市", "西湖区")}, {.removeMissing = true});
  ASSERT_EQ(removal.removed.size(), 1u);
  schools = schoolsByKey();
  // With removeMissing, school 1 is removed, and its row goes because both its records were typed
  // as 甲校. Those records then form an unregistered name of their own.
  EXPECT_EQ(schools.count("甲学校"), 0u) << "a removed school without records of its own goes";
  EXPECT_EQ(registry_->exportList()->size(), 1u);
  // Its records stay, as the names they were typed with.
  ASSERT_EQ(schools.count("甲校"), 1u);
  EXPECT_EQ(schools["甲校"].records, 2);
  EXPECT_FALSE(registry_->registration(schools["甲校"].id).has_value());
  expectCountsAgreeWithRecords();
}

TEST_P(SchoolRegistryTest, RenamesAndMovedAliasesFollowTheFile) {
  import({listed("1", "甲学校", "杭州市", "上城区", {"甲校"}),
          listed("2", "乙学校", "杭州市", "西湖区")});
  store("甲校");
  store("甲学校");
  store("乙学校");
  // The two swap names, and the alias moves to the other school.
  ImportReport report = import({listed("1", "乙学校", "杭州市", "上城区"),
                                listed("2", "甲学校", "杭州市", "西湖区", {"甲校"})});
  EXPECT_TRUE(report.refusals.empty());
  // Both rows count as changed: each gets a new name, and school 2 also gains an alias.
  EXPECT_EQ(report.changed.size(), 2u);
  std::optional<std::vector<ListedSchool>> exported = registry_->exportList();
  ASSERT_EQ(exported->size(), 2u);
  EXPECT_EQ((*exported)[0].name, "乙学校");
  EXPECT_EQ((*exported)[1].aliases, std::vector<std::string>{"甲校"});
  std::map<std::string, SchoolSummary> schools = schoolsByKey();
  EXPECT_EQ(registry_->registration(schools["甲学校"].id)->code, "2");
  // School 1 keeps its own records under its new name; those typed with the
  // alias went with the alias to school 2.
  EXPECT_EQ(schools["乙学校"].records, 1);
  EXPECT_EQ(schools["甲学校"].records, 2);
  expectCountsAgreeWithRecords();
}

// Two store instances on one backend. A registry change made through either must affect matching
// in the other at once, for both assign and undo.
TEST_P(SchoolRegistryTest, AnotherInstanceMatchesAtOnce) {
  std::unique_ptr<RecordStore> second = backend_->open();
  ASSERT_NE(second, nullptr);
  import({listed("1", "甲学校", "杭州市", "上城区", {"甲校"})});
  ASSERT_TRUE(storeAndWait(*second, typed("甲校")).has_value());
  ASSERT_TRUE(storeAndWait(*second, typed("甲中")).has_value());
  std::map<std::string, SchoolSummary> schools = schoolsByKey();
  // The 甲校 record matched the new alias at once, while 甲中 got an unregistered row.
  EXPECT_EQ(schools["甲学校"].records, 1);
  ASSERT_EQ(registry_->assign(schools["甲中"].id, schools["甲学校"].id, "admin"),
            AssignOutcome::kDone);
  ASSERT_TRUE(storeAndWait(*second, typed("甲中")).has_value());
  schools = schoolsByKey();
  EXPECT_EQ(schools.count("甲中"), 0u);
  // The one record typed 甲校 plus the two typed 甲中, the second of them stored after the assign: 3.
  EXPECT_EQ(schools["甲学校"].records, 3);
  ASSERT_EQ(second->registry()->undoAssign("甲中"), AssignOutcome::kDone);
  ASSERT_TRUE(storeAndWait(*store_, typed("甲中")).has_value());
  EXPECT_EQ(schoolsByKey()["甲中"].records, 3) << "the two typed before and the one after";
  second->close();
  expectCountsAgreeWithRecords();
}

// The name generator puts the backend name in each test's name.
INSTANTIATE_TEST_SUITE_P(Backends, SchoolRegistryTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// What is wrong with a list on its own, row by row.
TEST(SchoolListCheck, NamesEachBadRowWithItsLine) {
  // checkList looks at a list alone, without a store. Each case must give exactly one refusal, on
  // the line of the later conflicting row, or of the row itself for a fault within one row.
  struct Case {
    const char* what;
    std::vector<ListedSchool> list;
    int line;
    std::string reason;
  };
  // The name-twice case shows names are compared after trimming, while the reason quotes the name
  // as written.
  const Case cases[] = {
      {"no code", {listed("", "甲", "", "", {}, 2)}, 2, "学校代码 is empty"},
      {"no name", {listed("1", " ", "", "", {}, 2)}, 2, "学校名称 is empty"},
      {"code twice",
       {listed("1", "甲", "", "", {}, 2), listed("1", "乙", "", "", {}, 3)},
       3,
       "学校代码 1 is also on line 2"},
      {"name twice",
       {listed("1", "甲", "", "", {}, 2), listed("2", "甲 ", "", "", {}, 3)},
       3,
       "\"甲 \" is also a name or alias on line 2"},
      {"alias of another's name",
       {listed("1", "甲", "", "", {}, 2), listed("2", "乙", "", "", {"甲"}, 4)},
       4,
       "\"甲\" is also a name or alias on line 2"},
      {"alias is own name",
       {listed("1", "甲", "", "", {"甲"}, 2)},
       2,
       "alias \"甲\" is the school's name"},
      {"alias twice",
       {listed("1", "甲", "", "", {"乙", "乙"}, 2)},
       2,
       "alias \"乙\" is given twice"},
      {"empty alias", {listed("1", "甲", "", "", {"乙", ""}, 2)}, 2, "an empty alias in 别名"},
  };
  for (const Case& c : cases) {
    std::vector<server::ListRefusal> refusals = server::checkList(c.list);
    ASSERT_EQ(refusals.size(), 1u) << c.what;
    EXPECT_EQ(refusals[0].line, c.line) << c.what;
    EXPECT_EQ(refusals[0].reason, c.reason) << c.what;
  }
  // Distinct codes, names and aliases give no refusals, even with every line left at 0.
  EXPECT_TRUE(
      server::checkList({listed("1", "甲", "", "", {"乙"}), listed("2", "丙", "", "")}).empty());
}

}  // namespace
}  // namespace netcheck::testing
