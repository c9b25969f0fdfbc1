// The overview, school and record pages: escaping, headers, filters, paging.
#include "admin/pages.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <regex>
#include <variant>

#include "admin_fixture.h"
#include "view/local_time.h"

namespace netcheck::testing {
namespace {

using PagesTest = AdminFixture;

// Text that would run as markup if it were not escaped. The next constant is the escaped form each
// page must contain.
constexpr const char* kHostileName = "<img src=x onerror=alert(1)>";
constexpr const char* kEscapedName = "&lt;img src=x onerror=alert(1)&gt;";

// The rows of <table id="schools">, one text per row.
std::vector<std::string> schoolRows(const std::string& html) {
  std::vector<std::string> rows;
  auto start = html.find("<table id=\"schools\"");
  auto end = html.find("</table>", start);
  if (start == std::string::npos || end == std::string::npos) return rows;
  std::string table = html.substr(start, end - start);
  static const std::regex row(
      R"re(<td class="school" data-label="学校"><a href="/admin/schools/\d+" title="[^"]*">([^<]*)</a>)re");
  for (std::sregex_iterator it(table.begin(), table.end(), row), last; it != last; ++it) {
    rows.push_back((*it)[1]);
  }
  return rows;
}

TEST_F(PagesTest, HostileTextIsShownAsTextOnEveryPage) {
  SampleRecord sample;
  sample.school = kHostileName;
  // Tries to close a preformatted block and open a script, to check that the record page escapes
  // interface names too.
  sample.interfaces = "eth0 </pre><script>alert(2)</script>";
  std::int64_t id = addRecord(sample);
  std::string session = login();

  auto schools = store_->schools({});
  ASSERT_EQ(schools.size(), 1u);
  // The search page is included because it echoes the query back into the form as well as into the
  // row.
  const std::string pages[] = {"/admin/", "/admin/?q=" + formEncode(kHostileName),
                               "/admin/schools/" + std::to_string(schools[0].id),
                               "/admin/records/" + std::to_string(id)};
  for (const auto& target : pages) {
    SCOPED_TRACE(target);
    HttpResponse page = get(target, session);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(kEscapedName), std::string::npos);
    EXPECT_EQ(page.body.find("<img"), std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    // Checks for no inline style attributes, which the policy without 'unsafe-inline' would block
    // anyway.
    EXPECT_EQ(page.body.find("style=\""), std::string::npos);
    std::string policy = headerValue(page, "Content-Security-Policy").value_or("");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(headerValue(page, "X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(headerValue(page, "Content-Type").value_or(""), "text/html; charset=utf-8");
  }
  HttpResponse record = get("/admin/records/" + std::to_string(id), session);
  // The interface name is shown as text in its cell of the interfaces table.
  EXPECT_NE(record.body.find(">eth0 &lt;/pre&gt;&lt;script&gt;alert(2)&lt;/script&gt;</td>"),
            std::string::npos);
}

// Four records across three schools. Each case compares sorted names, because only membership is
// checked here and ranking is tested elsewhere.
TEST_F(PagesTest, OverviewFiltersByVerdictCarrierAndName) {
  addRecord({"北京市第一中学", "match", "电信", {"电信"}});
  addRecord({"北京市第一中学", "cross_carrier", "电信", {"联通"}});
  // The only fake_ip record and the only 联通 main carrier, so both of those filters select this
  // school.
  addRecord({"上海市实验小学", "fake_ip", "联通", {}});
  addRecord({"广州市第二中学", "match", "移动", {"移动"}});
  std::string session = login();

  struct Case {
    std::string query;
    std::vector<std::string> schools;  // as shown, in any order
  };
  // Empty parameters must act like none. The 联通 carrier case also keeps 北京市第一中学, whose main
  // carrier is 电信 but whose second record lists 联通. probe_failed matches no record, so the table
  // is empty.
  const Case cases[] = {
      {"", {"上海市实验小学", "北京市第一中学", "广州市第二中学"}},
      {"?verdict=&carrier=&q=", {"上海市实验小学", "北京市第一中学", "广州市第二中学"}},
      {"?verdict=fake_ip", {"上海市实验小学"}},
      {"?verdict=cross_carrier", {"北京市第一中学"}},
      {"?carrier=" + formEncode("联通"), {"上海市实验小学", "北京市第一中学"}},
      {"?q=" + formEncode("中学"), {"北京市第一中学", "广州市第二中学"}},
      {"?verdict=match&q=" + formEncode("广州"), {"广州市第二中学"}},
      {"?verdict=probe_failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse page = get("/admin/" + c.query, session);
    ASSERT_EQ(page.status, 200);
    auto rows = schoolRows(page.body);
    std::sort(rows.begin(), rows.end());
    auto expected = c.schools;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
  }
  // The chosen filter stays selected in the form.
  HttpResponse page = get("/admin/?verdict=fake_ip", session);
  EXPECT_NE(page.body.find("<option value=\"fake_ip\" selected>"), std::string::npos);

  // A cut UTF-8 sequence in the search must not break the page.
  const std::pair<const char*, int> odd[] = {
      {"?verdict=nope", 400}, {"?q=%zz", 400}, {"?q=%E4%B8", 200}};
  for (const auto& [query, status] : odd) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get(std::string("/admin/") + query, session).status, status);
  }
}

// 甲校 has one cross_carrier record out of two, so it is marked "1 / 2", ranked above 乙校, and shows
// its latest verdict as the badge. The footer counts 2 schools and 3 records.
TEST_F(PagesTest, OverviewMarksBadVerdictsAndDrawsTheChart) {
  addRecord({"甲校", "match", "电信", {"电信"}});
  addRecord({"甲校", "cross_carrier", "电信", {"联通"}});
  addRecord({"乙校", "match", "联通", {"联通"}});
  std::string session = login();
  HttpResponse page = get("/admin/", session);
  ASSERT_EQ(page.status, 200);
  // 甲校 has 1 bad record of 2 in the window, is ranked first, and its latest verdict is its badge.
  EXPECT_NE(page.body.find("<td class=\"num recent bad\" data-label=\"近期异常\">1 / 2</td>"),
            std::string::npos);
  EXPECT_EQ(schoolRows(page.body), (std::vector<std::string>{"甲校", "乙校"}));
  EXPECT_NE(page.body.find("甲校</a> <span class=\"badge v-cross\">跨运营商</span>"),
            std::string::npos);
  EXPECT_NE(page.body.find("共 2 所学校，3 条记录。"), std::string::npos);
  // One bar per main carrier, a segment per verdict present.
  auto chart = page.body.substr(page.body.find("<svg"));
  chart = chart.substr(0, chart.find("</svg>"));
  EXPECT_NE(chart.find(">电信</text>"), std::string::npos);
  EXPECT_NE(chart.find(">联通</text>"), std::string::npos);
  EXPECT_NE(chart.find("电信 · 跨运营商：1"), std::string::npos);
  EXPECT_NE(chart.find("联通 · 一致：1"), std::string::npos);
  EXPECT_EQ(chart.find("style="), std::string::npos);
}

// Default order puts 丙校, the only school with a bad record, first.
TEST_F(PagesTest, OverviewSortsAndTheHelpPageExplainsTheVerdicts) {
  addRecord({"乙校", "match", "电信", {"电信"}});
  addRecord({"甲校", "match", "电信", {"电信"}});
  addRecord({"甲校", "match", "电信", {"电信"}});
  addRecord({"丙校", "cross_carrier", "电信", {"联通"}});
  std::string session = login();
  using Names = std::vector<std::string>;
  // 丙校's one record is bad; the others (no bad record) follow, latest seen first.
  EXPECT_EQ(schoolRows(get("/admin/", session).body)[0], "丙校");
  // Sorting by name gives 丙, 乙, 甲, which is ascending code-point order (U+4E19 < U+4E59 < U+7532)
  // for these names.
  EXPECT_EQ(schoolRows(get("/admin/?sort=name", session).body), (Names{"丙校", "乙校", "甲校"}));
  // 甲校 comes first because it has 2 records and the others have 1.
  EXPECT_EQ(schoolRows(get("/admin/?sort=records", session).body)[0], "甲校");
  EXPECT_EQ(schoolRows(get("/admin/?sort=last_seen", session).body).size(), 3u);
  // An unknown sort key is refused rather than ignored.
  EXPECT_EQ(get("/admin/?sort=size", session).status, 400);
  // The CSV link of a filtered overview keeps its filter.
  HttpResponse filtered = get("/admin/?verdict=cross_carrier", session);
  // The link repeats every filter field, with an empty state, and adds columns=short. Its
  // ampersands are escaped as &amp; inside the attribute.
  EXPECT_NE(filtered.body.find("href=\"/admin/export.csv?state=&amp;verdict=cross_carrier&amp;"
                                "carrier=&amp;q=&amp;columns=short\""),
            std::string::npos);
  HttpResponse help = get("/admin/help", session);
  ASSERT_EQ(help.status, 200);
  for (const char* words : {"一致", "跨运营商", "虚假地址", "探测失败", "无法判断", "地址不一致",
                            "归类名称", "探测所用 DNS", "近 30 天", "北京时间"}) {
    EXPECT_NE(help.body.find(words), std::string::npos) << words;
  }
  // The help page also needs a session: without one the answer is a redirect.
  EXPECT_EQ(get("/admin/help", "").status, 303);
}

// Creates five more schools than fit on one page, all matching q=校, plus 其他, which does not match.
// Page 1 is full, and page 2 holds the remaining 5.
TEST_F(PagesTest, OverviewTableComesInPagesThatKeepTheFilters) {
  const int schools = static_cast<int>(server::kSchoolsPerPage) + 5;
  for (int i = 0; i < schools; ++i) addRecord({"第" + std::to_string(i) + "校"});
  addRecord({"其他"});
  std::string session = login();
  std::string filter = "?verdict=match&carrier=&q=" + formEncode("校");

  HttpResponse first = get("/admin/" + filter, session);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(schoolRows(first.body).size(), static_cast<std::size_t>(server::kSchoolsPerPage));
  EXPECT_NE(first.body.find("共 " + std::to_string(schools) + " 所学校"), std::string::npos);
  // The next link keeps every filter, with 校 percent-encoded as %E6%A0%A1 and ampersands escaped.
  std::string next = "/admin/?state=&amp;verdict=match&amp;carrier=&amp;q=%E6%A0%A1&amp;page=2";
  EXPECT_NE(first.body.find("href=\"" + next + "\" id=\"page-next\""), std::string::npos);
  EXPECT_EQ(first.body.find("page-previous"), std::string::npos);

  HttpResponse second = get("/admin/" + filter + "&page=2", session);
  ASSERT_EQ(second.status, 200);
  auto rows = schoolRows(second.body);
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "其他"), 0);
  EXPECT_NE(second.body.find("id=\"page-previous\""), std::string::npos);
  EXPECT_EQ(second.body.find("page-next"), std::string::npos);

  // Zero, negative and non-numeric page numbers are all refused with 400.
  for (const char* bad : {"0", "-1", "x"}) {
    EXPECT_EQ(get(std::string("/admin/?page=") + bad, session).status, 400) << bad;
  }
}

// The 105 records of 丙校 fill one page of 100 and a second page of 5. The 丁校 record checks that
// another school's records are not shown.
TEST_F(PagesTest, SchoolPageListsItsRecordsNewestFirstInPages) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 105; ++i) ids.push_back(addRecord({"丙校"}));
  addRecord({"丁校"});
  std::string session = login();
  server::SchoolQuery query;
  query.search = "丙校";
  auto schools = store_->schools(query);
  ASSERT_EQ(schools.size(), 1u);
  std::string base = "/admin/schools/" + std::to_string(schools[0].id);

  HttpResponse first = get(base, session);
  ASSERT_EQ(first.status, 200);
  static const std::regex link(R"re(<a href="/admin/records/(\d+)">)re");
  auto idsOn = [](const std::string& html) {
    std::vector<std::int64_t> found;
    for (std::sregex_iterator it(html.begin(), html.end(), link), last; it != last; ++it) {
      found.push_back(std::stoll((*it)[1]));
    }
    return found;
  };
  auto firstIds = idsOn(first.body);
  ASSERT_EQ(firstIds.size(), 100u);
  // This relies on record ids rising in insertion order, so the newest record is the last one
  // added.
  EXPECT_EQ(firstIds.front(), ids.back());
  // The older link names the oldest id on this page, and the next page starts below it.
  std::string older = "?before=" + std::to_string(firstIds.back());
  EXPECT_NE(first.body.find(base + older), std::string::npos);

  HttpResponse second = get(base + older, session);
  auto secondIds = idsOn(second.body);
  ASSERT_EQ(secondIds.size(), 5u);
  EXPECT_EQ(secondIds.back(), ids.front());
  // The last page has no link to older records.
  EXPECT_EQ(second.body.find("id=\"older\""), std::string::npos);

  EXPECT_EQ(get(base + "?before=x", session).status, 400);
}

// Reopens the same database with a read hook that throws, and requires 503 for each page and API
// in every combination. The final 200 shows that reads work again once the hook is disarmed.
TEST_F(PagesTest, AReadThatFailsInAnyWayIsAnsweredStoreFailed) {
  std::int64_t id = addRecord({"戊校"});
  std::string session = login();
  // The handler is dropped and the store closed before the same file is reopened with fault
  // options.
  handler_ = nullptr;
  store_->close();
  // The fault is thrown by the read after `skip` more reads (the session's
  // own read comes first).
  std::atomic<int> throwKind{-1};
  std::atomic<int> skip{0};
  auto faults = std::make_shared<server::StoreFaults>();
  faults->beforeRead = [&] {
    // fetch_sub returns the value before the decrement. With skip = 1 the first read passes (1 >
    // 0) and the second throws. With skip = 0 the first read, the session's own, throws. A
    // negative kind disarms the hook.
    if (throwKind.load() < 0 || skip.fetch_sub(1) > 0) return;
    if (throwKind.load() == 0) throw std::bad_alloc();
    // Kind 1 throws a non-exception type, so the handler must catch anything, not only
    // std::exception.
    throw 7;
  };
  server::StoreOptions options;
  options.faults = faults;
  std::string why;
  store_ = server::openStore("sqlite:" + (dir_ / "records.db").string(), options, why);
  ASSERT_NE(store_, nullptr) << why;
  useSettings({});
  auto school = store_->schools({});
  ASSERT_EQ(school.size(), 1u);
  const std::string targets[] = {"/admin/", "/admin/?sort=name&verdict=match",
                                 "/admin/schools/" + std::to_string(school[0].id),
                                 "/admin/records/" + std::to_string(id), "/admin/api/schools",
                                 "/admin/api/records"};
  for (int kind : {0, 1}) {
    for (int skipped : {0, 1}) {
      for (const std::string& target : targets) {
        SCOPED_TRACE(std::to_string(kind) + " after " + std::to_string(skipped) + ": " + target);
        skip = skipped;
        throwKind = kind;
        HttpResponse answer = get(target, session);
        // Disarmed right after each request, so the fixture's own reads between requests do not
        // throw.
        throwKind = -1;
        EXPECT_EQ(answer.status, 503);
      }
    }
  }
  EXPECT_EQ(get("/admin/", session).status, 200);
}

// An unknown, non-numeric or negative id is 404, and a known address with the wrong method is 405.
// The Allow header is sent exactly when the status is 405.
TEST_F(PagesTest, UnknownIdsAndMethodsAreRefused) {
  std::int64_t id = addRecord({"戊校"});
  std::string session = login();
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/admin/records/" + std::to_string(id), 200},
      {"GET", "/admin/records/" + std::to_string(id + 1000), 404},
      {"GET", "/admin/records/abc", 404},
      {"GET", "/admin/records/-1", 404},
      {"GET", "/admin/schools/999999", 404},
      {"GET", "/admin/nothing", 404},
      {"POST", "/admin/", 405},
      {"DELETE", "/admin/records/1", 405},
      {"PUT", "/admin/login", 405},
      {"GET", "/admin/static/admin.css", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    request.headers.emplace_back("Cookie", session);
    HttpResponse answer = call(request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(headerValue(answer, "Allow").has_value(), c.status == 405);
  }
  // The stylesheet is fetched without a cookie and is still served.
  HttpResponse css = get("/admin/static/admin.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(headerValue(css, "Content-Type").value_or(""), "text/css; charset=utf-8");
  EXPECT_NE(css.body.find("table"), std::string::npos);
}

// A change inside the school's quiet time is not lost from sight: the
// notifications list it as waiting for the quiet time, with when it goes
// out; targets read in Chinese with the name that tells them apart.
TEST_F(PagesTest, AChangeHeldByTheQuietTimeIsListedWithItsSendingTime) {
  // With a 3600-second quiet time, the first change is queued at `told`. The change back to good
  // at told + 1 queues nothing, because it is held.
  addRecord({"甲校", "cross_carrier", "电信", {"联通"}});
  server::NotificationOutbox* outbox = store_->outbox();
  ASSERT_NE(outbox, nullptr);
  server::NotifyPlan plan;
  plan.targets = {{"t1", "wecom qyapi.weixin.qq.com 值班群"}};
  plan.quietSeconds = 3600;
  std::int64_t told = std::time(nullptr);
  ASSERT_EQ(outbox->queueStateChanges(plan, told), 1);
  addRecord({"甲校", "match", "电信", {"电信"}});  // good again inside the quiet time
  EXPECT_EQ(outbox->queueStateChanges(plan, told + 1), 0);

  auto zone = server::LocalTime::load("Asia/Shanghai");
  ASSERT_TRUE(std::holds_alternative<server::LocalTime>(zone));
  auto view = std::make_shared<server::ViewContext>(
      server::ViewContext{std::move(std::get<server::LocalTime>(zone)), 30, nullptr, {}, 3600});
  // The expected sending time is `told` plus the quiet time, formatted in the Shanghai zone the
  // view uses.
  std::string sendAt = view->time.minutes(told + 3600);
  server::AdminSettings settings;
  settings.view = view;
  useSettings(settings);
  std::string body = get("/admin/", login()).body;
  auto section = body.find("id=\"notifications-table\"");
  ASSERT_NE(section, std::string::npos) << body;
  std::string table = body.substr(section);
  auto held = table.find("等待静默期结束");
  ASSERT_NE(held, std::string::npos) << table;
  // Finds the start of the row holding the held-change marker, then cuts it at that row's closing
  // tag.
  auto row = table.rfind("<tr>", held);
  std::string heldRow = table.substr(row, table.find("</tr>", held) - row);
  EXPECT_NE(heldRow.find("<span class=\"nowrap\">跨运营商</span> → <span class=\"nowrap\">一致</span>"),
            std::string::npos)
      << heldRow;
  EXPECT_NE(heldRow.find("将于 " + sendAt + " 发送"), std::string::npos) << heldRow;
  // The first change, queued for its target.
  EXPECT_NE(table.find("企业微信（qyapi.weixin.qq.com 值班群）"), std::string::npos) << table;

  // Once the quiet time is over the change is queued and no longer held.
  EXPECT_EQ(outbox->queueStateChanges(plan, told + 3601), 1);
  EXPECT_TRUE(outbox->heldChanges(3600, told + 3601, 20).empty());
}

}  // namespace
}  // namespace netcheck::testing
