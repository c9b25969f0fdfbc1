// The page of unregistered names and its two forms, against a real SQLite
// store with an imported list.
#include <gtest/gtest.h>

#include <string>

#include "admin/credentials.h"
#include "admin_fixture.h"
#include "store/school_registry.h"

namespace netcheck::testing {
namespace {

// Fixture with two registered schools from an imported list and three records: two under the
// unregistered name 北京一中 and one under the registered name 北京市第一中学. It also holds a full
// administrator's session cookie.
class NamesPageTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    ASSERT_NE(store_->registry(), nullptr);
    // The first school already carries the alias 京一中, so its school page later lists that alias
    // before the one the assign step adds. The empty second argument is passed as it stands.
    auto report = store_->registry()->importList(
        {{"1101000001", "北京市第一中学", "北京市", "西城区", {"京一中"}, 2},
         {"1101000002", "北京市第二中学", "北京市", "东城区", {}, 3}},
        {});
    // If the report is null or lists refusals, the school rows the record counts below depend on
    // would not exist, so the test stops here.
    ASSERT_TRUE(report && report->refusals.empty());
    // These two records and the one below are the 2 + 1 that the assign step merges into 3.
    addRecord({"北京一中", "cross_carrier"});
    addRecord({"北京一中"});
    addRecord({"北京市第一中学"});
    cookie_ = login();
  }

  // Scans the unfiltered school list for an exact key match and returns 0 when there is none. The
  // test asserts a positive id before posting it.
  std::int64_t schoolId(const std::string& key) {
    server::SchoolQuery query;
    for (const auto& s : store_->schools(query)) {
      if (s.schoolKey == key) return s.id;
    }
    return 0;
  }
  // Returns -1 when no row has the key, which tells "the name's row is gone" apart from a row that
  // holds zero records.
  std::int64_t recordsOf(const std::string& key) {
    server::SchoolQuery query;
    for (const auto& s : store_->schools(query)) {
      if (s.schoolKey == key) return s.records;
    }
    return -1;
  }

  std::string cookie_;
};

// After the assign, the school holds 1 + 2 = 3 records, the name's row disappears, and the page
// offers an undo form for the alias. Undo restores 1 and 2, a second undo is a conflict, and
// assigning by code moves the two records to the other school.
TEST_F(NamesPageTest, ListsTheNameWithSuggestionsAndAssignsAndUndoes) {
  HttpResponse page = get("/admin/names", cookie_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("北京一中"), std::string::npos);
  EXPECT_NE(page.body.find("归入 北京市第一中学"), std::string::npos) << page.body;
  std::string csrf = csrfField(page.body);
  ASSERT_FALSE(csrf.empty());
  // Both ids are read before the assign, because the assign removes the name's row.
  std::int64_t name = schoolId("北京一中");
  std::int64_t school = schoolId("北京市第一中学");
  ASSERT_GT(name, 0);

  HttpResponse assigned = postForm("/admin/names/assign",
                                   "csrf=" + formEncode(csrf) + "&name=" + std::to_string(name) +
                                       "&school=" + std::to_string(school),
                                   cookie_);
  EXPECT_EQ(assigned.status, 303) << assigned.body;
  EXPECT_EQ(headerValue(assigned, "Location"), "/admin/names");
  EXPECT_EQ(recordsOf("北京市第一中学"), 3);
  // -1 rather than 0: the name no longer has a row at all.
  EXPECT_EQ(recordsOf("北京一中"), -1);
  page = get("/admin/names", cookie_);
  EXPECT_NE(page.body.find("没有未登记的名称"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"alias\" value=\"北京一中\""), std::string::npos) << page.body;
  HttpResponse schoolPage = get("/admin/schools/" + std::to_string(school), cookie_);
  EXPECT_NE(schoolPage.body.find("<dd id=\"school-code\">1101000001</dd>"), std::string::npos);
  EXPECT_NE(schoolPage.body.find("<dd id=\"school-region\">北京市 / 西城区</dd>"),
            std::string::npos);
  EXPECT_NE(schoolPage.body.find("<dd id=\"school-aliases\">京一中、北京一中</dd>"),
            std::string::npos)
      << schoolPage.body;

  // Undo names the alias by its text, not by a row id, because the row no longer exists.
  HttpResponse undone =
      postForm("/admin/names/undo", "csrf=" + formEncode(csrf) + "&alias=" + formEncode("北京一中"),
               cookie_);
  EXPECT_EQ(undone.status, 303) << undone.body;
  EXPECT_EQ(recordsOf("北京市第一中学"), 1);
  EXPECT_EQ(recordsOf("北京一中"), 2);
  HttpResponse again =
      postForm("/admin/names/undo", "csrf=" + formEncode(csrf) + "&alias=" + formEncode("北京一中"),
               cookie_);
  // The alias was already removed by the first undo, so a repeat is refused with 409.
  EXPECT_EQ(again.status, 409);
  // By code, as typed into the row's field.
  HttpResponse byCode =
      postForm("/admin/names/assign",
               "csrf=" + formEncode(csrf) + "&name=" + std::to_string(schoolId("北京一中")) +
                   "&code=1101000002",
               cookie_);
  EXPECT_EQ(byCode.status, 303) << byCode.body;
  // 2 because the second school had no records of its own, so it holds only the two moved from
  // 北京一中. The name id was looked up again because undo recreated its row.
  EXPECT_EQ(recordsOf("北京市第二中学"), 2);
  HttpResponse unknownCode =
      postForm("/admin/names/assign", "csrf=" + formEncode(csrf) + "&name=1&code=999", cookie_);
  // The code 999 matches no registered school, so the post answers 404 whatever the name id is.
  EXPECT_EQ(unknownCode.status, 404);
}

// Each refused post must leave 北京一中 with its 2 records. A city-scoped account gets 404 on the page
// and its form even with a valid token, and undo without a token is 403.
TEST_F(NamesPageTest, FormsWithoutTheSessionsTokenOrSessionChangeNothing) {
  std::string csrf = csrfField(get("/admin/names", cookie_).body);
  // `fields` begins with '&', so the "no token" case drops that first character to keep the body
  // well formed.
  std::string fields = "&name=" + std::to_string(schoolId("北京一中")) +
                       "&school=" + std::to_string(schoolId("北京市第一中学"));
  struct Case {
    const char* what;
    std::string body;
    std::string cookie;
    int status;
  };
  // The forged token has the real token's length, so it is refused by its content alone. A post
  // without a session is redirected (303) rather than refused.
  const Case cases[] = {
      {"no token", fields.substr(1), cookie_, 403},
      {"another token", "csrf=" + std::string(csrf.size(), 'A') + fields, cookie_, 403},
      {"no session", "csrf=" + formEncode(csrf) + fields, "", 303},
  };
  for (const Case& c : cases) {
    HttpResponse answer = postForm("/admin/names/assign", c.body, c.cookie);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(recordsOf("北京一中"), 2) << c.what;
  }
  EXPECT_EQ(get("/admin/names/assign", cookie_).status, 405);
  // An administrator of one city sees no unregistered names: the page and
  // its forms answer as an unknown page does.
  auto hash = server::hashPassword(kPassword);
  ASSERT_TRUE(hash.has_value());
  // Scope covers the whole city: the district is left empty.
  ASSERT_TRUE(store_->setAdminPassword("city", *hash, server::RegionScope{"北京市", std::nullopt}));
  std::string city = login("city");
  // The token comes from the overview because the names page answers 404 for this account.
  std::string cityCsrf = csrfField(get("/admin/", city).body);
  EXPECT_EQ(get("/admin/names", city).status, 404);
  HttpResponse scoped =
      postForm("/admin/names/assign", "csrf=" + formEncode(cityCsrf) + fields, city);
  EXPECT_EQ(scoped.status, 404);
  EXPECT_EQ(recordsOf("北京一中"), 2);
  // The body has no csrf field at all, so even the full administrator's undo is refused before the
  // alias is looked at.
  HttpResponse undo = postForm("/admin/names/undo", "alias=" + formEncode("京一中"), cookie_);
  EXPECT_EQ(undo.status, 403);
}

}  // namespace
}  // namespace netcheck::testing
