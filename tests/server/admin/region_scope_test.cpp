// An administrator and an API token scoped to one district, against every
// page, API address and CSV: a school outside the scope answers exactly as
// a school that does not exist, and no list, count or export holds one. On
// an SQLite file and on a PostgreSQL server.
#include <gtest/gtest.h>

#include <cctype>

#include "admin/credentials.h"
#include "admin_fixture.h"
#include "store_backend.h"

namespace netcheck::testing {
namespace {

using server::RegionScope;

const RegionScope kXihu{"杭州市", "西湖区"};
constexpr const char* kInside = "西湖一中";
constexpr const char* kOutside = "上城一中";       // registered, another district
constexpr const char* kUnregistered = "野鸡学校";  // no region at all
constexpr const char* kNeverSeenInside = "西湖三中";
constexpr const char* kNeverSeenOutside = "海曙一中";
constexpr const char* kUnknownName = "不存在的学校";
constexpr std::int64_t kUnknownId = 987654321;

class RegionScopeTest : public AdminFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    std::string why;
    backend_ = StoreBackend::make(GetParam(), &why);
    if (!backend_) GTEST_SKIP() << why;
    handler_ = nullptr;
    store_->close();
    store_ = backend_->open();
    ASSERT_NE(store_, nullptr);
    useSettings({});
    auto hash = server::hashPassword(kPassword);
    ASSERT_TRUE(hash.has_value());
    ASSERT_TRUE(store_->setAdminPassword("admin", *hash));
    ASSERT_TRUE(store_->setAdminPassword("xihu", *hash, kXihu));

    records_[kInside] = addRecord({kInside, "cross_carrier"});
    records_[kOutside] = addRecord({kOutside, "fake_ip"});
    records_[kUnregistered] = addRecord({kUnregistered, "probe_failed"});
    registerSchool(kInside, "3301000001", "西湖区", true);
    registerSchool(kOutside, "3301000004", "上城区", true);
    registerSchool(kNeverSeenInside, "3301000003", "西湖区", false);
    backend_->execute(
        "INSERT INTO schools (school_key, school, records, last_seen, code, city, district, listed)"
        " VALUES ('海曙一中', '海曙一中', 0, 0, '3302000001', '宁波市', '海曙区', 1)");
    for (const char* name : {kInside, kOutside, kUnregistered}) ids_[name] = schoolId(name);

    server::NewApiToken token = server::makeApiToken("xihu-exporter");
    token.stored.scope = kXihu;
    ASSERT_TRUE(store_->addApiToken(token.id, token.stored));
    bearer_ = "Bearer " + token.text;
    cookie_ = login("xihu");
  }

  void registerSchool(const std::string& name, const std::string& code,
                      const std::string& district, bool seen) {
    std::string values = "'" + code + "', '杭州市', '" + district + "', 1";
    if (seen) {
      backend_->execute("UPDATE schools SET (code, city, district, listed) = (SELECT " + values +
                        ") WHERE school_key = '" + name + "'");
    } else {
      backend_->execute(
          "INSERT INTO schools (school_key, school, records, last_seen, code, city, district,"
          " listed) VALUES ('" + name + "', '" + name + "', 0, 0, " + values + ")");
    }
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

  // The answer to `target` for the scoped administrator's session or token.
  HttpResponse ask(const std::string& target, bool withToken) {
    if (!withToken) return get(target, cookie_);
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    request.headers.emplace_back("Authorization", bearer_);
    request.peer = request.client = *parseIP("192.0.2.1");
    request.overHttps = true;
    return call(request);
  }

  std::unique_ptr<StoreBackend> backend_;
  std::map<std::string, std::int64_t> records_, ids_;
  std::string cookie_, bearer_;
};

// `text` with each whole occurrence of `value` (not inside a longer word or
// number) and of its form encoding as "{X}".
std::string masked(std::string text, const std::string& value) {
  for (const std::string& form : {value, formEncode(value)}) {
    for (std::size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + 3)) {
      auto word = [&](std::size_t i) {
        return i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]));
      };
      if ((at > 0 && word(at - 1)) || word(at + form.size())) {
        at += 1;
        continue;
      }
      text.replace(at, form.size(), "{X}");
    }
  }
  return text;
}

std::string replaced(std::string text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// Every address that names one school or record. {school} is a school id,
// {record} a record id, {name} a school's name; `pages` is whether only a
// session reaches it (a token is sent to the login); `shows` whether the
// answer for the school inside holds its name.
struct Address {
  const char* target;
  bool page;
  bool shows = true;
};
constexpr Address kAddresses[] = {
    {"/admin/schools/{school}", true},
    {"/admin/schools/{school}?before=999999", true},
    {"/admin/records/{record}", true},
    {"/admin/?q={name}", true},
    {"/admin/?q={name}&sort=name&page=1", true},
    {"/admin/api/records?school_id={school}", false},
    {"/admin/api/records?school={name}", false},
    {"/admin/api/records?school={name}&verdict=cross_carrier", false},
    {"/admin/api/schools?after={school}", false, false},
    {"/admin/api/schools?q={name}", false},
    {"/admin/export.csv?q={name}&columns=short", false},
};

TEST_P(RegionScopeTest, ASchoolOutsideTheScopeAnswersAsOneThatDoesNotExist) {
  for (bool withToken : {false, true}) {
    for (const Address& address : kAddresses) {
      if (address.page && withToken) continue;
      SCOPED_TRACE(std::string(address.target) + (withToken ? " (token)" : " (session)"));
      auto target = [&](const std::string& name, std::int64_t school, std::int64_t record) {
        std::string text = replaced(address.target, "{name}", formEncode(name));
        text = replaced(text, "{school}", std::to_string(school));
        return replaced(text, "{record}", std::to_string(record));
      };
      HttpResponse inside = ask(target(kInside, ids_[kInside], records_[kInside]), withToken);
      EXPECT_EQ(inside.status, 200) << inside.body;
      if (address.shows) EXPECT_NE(inside.body.find(kInside), std::string::npos) << inside.body;
      HttpResponse unknown = ask(target(kUnknownName, kUnknownId, kUnknownId), withToken);
      for (const char* name : {kOutside, kUnregistered}) {
        SCOPED_TRACE(name);
        HttpResponse outside = ask(target(name, ids_[name], records_[name]), withToken);
        EXPECT_EQ(outside.status, unknown.status);
        EXPECT_EQ(outside.headers, unknown.headers);
        std::string shown = masked(masked(outside.body, name), std::to_string(ids_[name]));
        shown = masked(shown, std::to_string(records_[name]));
        std::string none = masked(masked(unknown.body, kUnknownName), std::to_string(kUnknownId));
        EXPECT_EQ(shown, none);
      }
    }
  }
}

// The lists, counts and exports: what the scoped account reads holds its
// district's schools and nothing of the others.
TEST_P(RegionScopeTest, NoListCountOrExportHoldsASchoolOutsideTheScope) {
  struct List {
    const char* target;
    bool page;
    const char* mustHold;
  } lists[] = {
      {"/admin/", true, "共 2 所学校"},  // 西湖三中 never sent a record
      {"/admin/?sort=records", true, kInside},
      {"/admin/?city=%E5%AE%81%E6%B3%A2%E5%B8%82", true, "共 0 所学校"},  // 宁波市
      {"/admin/?state=fake_ip", true, "共 0 所学校"},
      {"/admin/regions", true, "西湖区"},
      {"/admin/never-seen", true, kNeverSeenInside},
      {"/admin/api/schools", false, kInside},
      {"/admin/api/records", false, kInside},
      {"/admin/api/records?verdict=probe_failed", false, "\"records\""},
      {"/admin/export.csv", false, kInside},
      {"/admin/export.csv?verdict=fake_ip", false, "\xEF\xBB\xBF"},
      {"/admin/never-seen.csv", false, kNeverSeenInside},
  };
  for (bool withToken : {false, true}) {
    for (const List& list : lists) {
      if (list.page && withToken) continue;
      SCOPED_TRACE(std::string(list.target) + (withToken ? " (token)" : " (session)"));
      HttpResponse answer = ask(list.target, withToken);
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_NE(answer.body.find(list.mustHold), std::string::npos) << answer.body;
      for (const char* other : {kOutside, kUnregistered, kNeverSeenOutside, "宁波市", "上城区"}) {
        if (std::string(list.target).find("%E5%AE%81") != std::string::npos &&
            std::string(other) == "宁波市") {
          continue;  // the filter asked for shows in its own field
        }
        EXPECT_EQ(answer.body.find(other), std::string::npos) << other;
      }
    }
  }
}

// The whole province's administrator sees every school, unregistered names too.
TEST_P(RegionScopeTest, TheWholeProvinceSeesEverySchool) {
  std::string cookie = login("admin");
  HttpResponse overview = get("/admin/", cookie);
  for (const char* name : {kInside, kOutside, kUnregistered}) {
    EXPECT_NE(overview.body.find(name), std::string::npos) << name;
  }
  HttpResponse regions = get("/admin/regions", cookie);
  EXPECT_NE(regions.body.find("宁波市"), std::string::npos);
  HttpResponse school = get("/admin/schools/" + std::to_string(ids_[kOutside]), cookie);
  EXPECT_EQ(school.status, 200);
}

INSTANTIATE_TEST_SUITE_P(Backends, RegionScopeTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace netcheck::testing
