// The data API and the CSV export: credentials, paging, fields, parameters.
#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "admin/credentials.h"
#include "admin/csv_export.h"
#include "admin/school_cursor.h"
#include "admin_fixture.h"
#include "memory_store.h"
#include "view/local_time.h"

namespace netcheck::testing {
namespace {

using DataApiTest = AdminFixture;
using nlohmann::json;

// Declared ahead because tests above its definition parse export bodies with it.
std::vector<std::vector<std::string>> parseCsv(const std::string& text);

// Unlike get, this sets no cookie, no peer or client address and no HTTPS flag, so only the
// Authorization header can let the request in.
HttpRequest bearerGet(const std::string& target, const std::string& authorization) {
  HttpRequest request;
  request.method = "GET";
  request.target = target;
  request.headers.emplace_back("Authorization", authorization);
  return request;
}

TEST_F(DataApiTest, BearerTokenOpensTheApiAndNothingElseDoes) {
  auto token = server::makeApiToken("exporter");
  ASSERT_TRUE(store_->addApiToken(token.id, token.stored));
  // The token text is its id, a dot, and then the secret.
  ASSERT_EQ(token.text.find(token.id + "."), 0u);
  // Only a hash is stored, never the secret.
  EXPECT_EQ(token.stored.hash.find(token.text.substr(token.id.size() + 1)), std::string::npos);
  auto stored = store_->apiToken(token.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "exporter");

  // Changes only the first character of the secret and keeps its length, so only the secret
  // comparison can refuse it.
  std::string secret = token.text.substr(token.id.size() + 1);
  std::string flipped = secret;
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  auto other = server::makeApiToken("other");
  struct Case {
    std::string authorization;
    int status;
  };
  // The scheme is read case-insensitively and spaces around the token are accepted. A changed,
  // shortened, unknown or missing secret, an empty token, another scheme, or a token followed by
  // an injected header line all get 401.
  const Case cases[] = {
      {"Bearer " + token.text, 200},
      {"bearer  " + token.text + " ", 200},
      {"Bearer " + token.id + "." + flipped, 401},
      {"Bearer " + token.id + "." + secret.substr(1), 401},
      {"Bearer " + other.text, 401},  // never stored
      {"Bearer " + token.id, 401},
      {"Bearer ", 401},
      {"Basic YWRtaW46eA==", 401},
      {"Bearer " + token.text + "\r\nX: y", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    // Each case is checked on all three data endpoints: records, schools and the CSV export.
    for (const char* target : {"/admin/api/records", "/admin/api/schools", "/admin/export.csv"}) {
      EXPECT_EQ(call(bearerGet(target, c.authorization)).status, c.status) << target;
    }
  }
  // A token is for the data, not the pages.
  EXPECT_EQ(call(bearerGet("/admin/", "Bearer " + token.text)).status, 303);
}

TEST_F(DataApiTest, RecordsComeNewestFirstInPagesWithEveryField) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) {
    // Even i goes to 甲校 and odd i to 乙校; i divisible by 3 (0, 3 and 6) is cross_carrier, and only
    // record 6 is marked ipMismatch.
    SampleRecord sample{i % 2 == 0 ? "甲校" : "乙校", i % 3 == 0 ? "cross_carrier" : "match"};
    sample.ipMismatch = i == 6;
    ids.push_back(addRecord(sample));
  }
  std::string session = login();

  std::vector<std::int64_t> seen;
  std::string target = "/admin/api/records?limit=3";
  // Walks pages of three: the seven records come as 3, 3 and 1, and the cap of ten pages bounds a
  // next that never turns null.
  for (int page = 0; page < 10 && !target.empty(); ++page) {
    HttpResponse answer = get(target, session);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(headerValue(answer, "Content-Type").value_or(""), "application/json; charset=utf-8");
    json body = json::parse(answer.body);
    for (const auto& record : body["records"]) seen.push_back(record["id"].get<std::int64_t>());
    // next is the id to send back as before; null ends the walk.
    target = body["next"].is_null()
                 ? ""
                 : "/admin/api/records?limit=3&before=" + std::to_string(body["next"].get<long>());
  }
  // Reversing the ids as they were inserted gives the newest-first order the walk must reproduce.
  std::vector<std::int64_t> newestFirst(ids.rbegin(), ids.rend());
  EXPECT_EQ(seen, newestFirst);

  // The newest record is ids[6]: 甲校 because 6 is even, cross_carrier because 6 is divisible by 3,
  // and the only one with ipMismatch.
  json latest = json::parse(get("/admin/api/records?limit=1", session).body)["records"][0];
  const char* fields[] = {
      "id",          "received_at",    "peer_ip",         "school",       "school_key", "local_ip",
      "public_ip",   "public_carrier", "configured_dns",  "dns_carriers", "c4_result",  "verdict",
      "ip_mismatch", "outbound_if",    "probe_dns",       "interfaces_info", "routes"};
  for (const char* field : fields) EXPECT_TRUE(latest.contains(field)) << field;
  // The size check makes the list exact, so no extra key may appear.
  EXPECT_EQ(latest.size(), std::size(fields));
  EXPECT_TRUE(std::regex_match(latest["received_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << latest["received_at"];
  EXPECT_EQ(latest["school"], "甲校");
  EXPECT_EQ(latest["ip_mismatch"], true);
  EXPECT_EQ(latest["verdict"], "cross_carrier");
  EXPECT_EQ(latest["dns_carriers"], json::array({"电信"}));
  EXPECT_EQ(latest["c4_result"], "218.0.0.189 (电信)");

  struct Filter {
    std::string query;
    std::set<std::int64_t> ids;
  };
  // From the rules above: odd i gives 乙校 records 1, 3 and 5; i divisible by 3 gives 0, 3 and 6;
  // even and divisible by 3 gives 0 and 6; and no fake_ip record was stored, so that set is empty.
  const Filter filters[] = {
      {"school=" + formEncode("乙校"), {ids[1], ids[3], ids[5]}},
      {"verdict=cross_carrier", {ids[0], ids[3], ids[6]}},
      {"school=" + formEncode("甲校") + "&verdict=cross_carrier", {ids[0], ids[6]}},
      {"school=" + formEncode("乙校") + "&verdict=fake_ip", {}},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.query);
    json body = json::parse(get("/admin/api/records?" + f.query, session).body);
    std::set<std::int64_t> got;
    for (const auto& record : body["records"]) got.insert(record["id"].get<std::int64_t>());
    EXPECT_EQ(got, f.ids);
    // Each filtered set fits in the default page, so there is no next.
    EXPECT_TRUE(body["next"].is_null());
  }
}

TEST_F(DataApiTest, BadParametersGet400WithAReason) {
  std::string session = login();
  // Each case must get 400 with an error that names the parameter. limit must be within 1 to 1000
  // with no trailing text, before must be a positive integer, verdict must be a known verdict, and
  // a broken percent escape is reported as such. A twenty-digit limit must not wrap into range.
  const std::pair<std::string, std::string> cases[] = {
      {"limit=0", "limit"},
      {"limit=1001", "limit"},
      {"limit=abc", "limit"},
      {"limit=10x", "limit"},
      {"limit=-5", "limit"},
      {"before=0", "before"},
      {"before=-1", "before"},
      {"before=1.5", "before"},
      {"verdict=good", "verdict"},
      {"school=%zz", "percent"},
      {"limit=99999999999999999999", "limit"},
  };
  for (const auto& [query, word] : cases) {
    SCOPED_TRACE(query);
    HttpResponse answer = get("/admin/api/records?" + query, session);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(json::parse(answer.body)["error"].get<std::string>().find(word), std::string::npos)
        << answer.body;
  }
  EXPECT_EQ(get("/admin/api/records?limit=1000", session).status, 200);
  // The schools endpoint checks verdict as well, and an unknown API path is 404.
  EXPECT_EQ(get("/admin/api/schools?verdict=good", session).status, 400);
  EXPECT_EQ(get("/admin/api/nothing", session).status, 404);
  // Schools accept a limit up to 10000; after must be positive, and a value that names no school
  // is refused.
  const std::pair<std::string, std::string> schoolCases[] = {
      {"limit=0", "limit"},     {"limit=10001", "limit"}, {"limit=x", "limit"},
      {"after=0", "after"},     {"after=-1", "after"},    {"after=12345", "no school"},
  };
  for (const auto& [query, word] : schoolCases) {
    SCOPED_TRACE(query);
    HttpResponse answer = get("/admin/api/schools?" + query, session);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(json::parse(answer.body)["error"].get<std::string>().find(word), std::string::npos)
        << answer.body;
  }
  EXPECT_EQ(get("/admin/api/schools?limit=10000", session).status, 200);
}

TEST_F(DataApiTest, SchoolsComeInKeysetPagesWithNext) {
  // One record per school, added in order, so 校6 is the one seen most recently.
  for (int i = 0; i < 7; ++i) addRecord({"校" + std::to_string(i)});
  std::string session = login();
  // Default: every school in one page, most recently seen first, next null.
  json all = json::parse(get("/admin/api/schools", session).body);
  ASSERT_EQ(all["schools"].size(), 7u);
  EXPECT_TRUE(all["next"].is_null());
  // Pages of 3 follow "next" through the same order, each school once.
  std::vector<json> walked;
  std::string target = "/admin/api/schools?limit=3";
  for (int pages = 0; pages < 10; ++pages) {
    json page = json::parse(get(target, session).body);
    EXPECT_LE(page["schools"].size(), 3u);
    for (const auto& school : page["schools"]) walked.push_back(school);
    if (page["next"].is_null()) break;
    // With nothing changed, the school id of the last one (as pages took
    // before they gave cursors) goes on from the same place.
    std::string byId = "/admin/api/schools?limit=3&after=" +
                       std::to_string(page["schools"].back()["id"].get<long long>());
    target = "/admin/api/schools?limit=3&after=" + page["next"].get<std::string>();
    // The last school's id and the opaque next cursor must lead to the same following page.
    EXPECT_EQ(json::parse(get(byId, session).body), json::parse(get(target, session).body));
  }
  // Put together, the pages must equal the single default page, element by element.
  ASSERT_EQ(walked.size(), all["schools"].size());
  for (std::size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i], all["schools"][i]) << i;
  // A filter holds across the pages too.
  json filtered = json::parse(get("/admin/api/schools?q=%E6%A0%A13&limit=1", session).body);
  ASSERT_EQ(filtered["schools"].size(), 1u);
  EXPECT_TRUE(filtered["next"].is_null());
}

// "next" as the text to send back as after.
std::string nextOf(const json& page) {
  // A string next is returned as it is; any other value gives its JSON text, so a number becomes
  // its digits.
  return page["next"].is_string() ? page["next"].get<std::string>() : page["next"].dump();
}

TEST_F(DataApiTest, SchoolPagesGoOnFromWhereTheLastEndedWhileRecordsArrive) {
  for (int i = 0; i < 6; ++i) addRecord({"学校" + std::to_string(i)});
  // The second in which the first six records were stored; the sleep below waits past it so the
  // new records carry a later time.
  std::int64_t stored = std::time(nullptr);
  std::string session = login();
  json first = json::parse(get("/admin/api/schools?limit=3", session).body);
  ASSERT_EQ(first["schools"].size(), 3u);
  std::vector<std::string> seen;
  for (const auto& school : first["schools"]) seen.push_back(school["school_key"]);
  // Most recently seen first: 学校5 was stored last.
  ASSERT_EQ(seen, (std::vector<std::string>{"学校5", "学校4", "学校3"}));
  // New records in a later second: for the page's last school, for one given
  // before it and for one not given yet, which moves ahead of the page.
  while (std::time(nullptr) <= stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 学校3 is the first page's last school, 学校4 was already given, and 学校1 had not been reached yet
  // but now moves ahead of the cursor with its newer record.
  std::set<std::string> changed = {"学校3", "学校4", "学校1"};
  for (const std::string& school : changed) addRecord({school, "cross_carrier"});
  std::string target = "/admin/api/schools?limit=3&after=" + nextOf(first);
  for (int pages = 0; pages < 10; ++pages) {
    json page = json::parse(get(target, session).body);
    ASSERT_TRUE(page.contains("schools")) << page.dump();
    for (const auto& school : page["schools"]) seen.push_back(school["school_key"]);
    if (page["next"].is_null()) break;
    target = "/admin/api/schools?limit=3&after=" + nextOf(page);
  }
  // None twice; 学校1 went ahead of the walk, so it may be missing; every
  // other school once, in the order.
  std::multiset<std::string> counted(seen.begin(), seen.end());
  // Iterating the multiset visits every school seen, and each must have been counted exactly once.
  for (const std::string& school : counted) EXPECT_EQ(counted.count(school), 1u) << school;
  std::vector<std::string> others;
  for (const std::string& school : seen) {
    if (school != "学校1") others.push_back(school);
  }
  // Apart from 学校1, the schools keep their original order, even though 学校3 and 学校4 received newer
  // records after their page was served.
  EXPECT_EQ(others, (std::vector<std::string>{"学校5", "学校4", "学校3", "学校2", "学校0"}));
}

TEST_F(DataApiTest, ACursorThatWasCutOrChangedIsRefused) {
  for (int i = 0; i < 4; ++i) addRecord({"校" + std::to_string(i)});
  std::string session = login();
  json page = json::parse(get("/admin/api/schools?limit=2", session).body);
  ASSERT_TRUE(page["next"].is_string()) << page.dump();
  std::string cursor = page["next"];
  std::string flipped = cursor;
  // Changes the middle character, so the length stays plausible while the content does not.
  flipped[cursor.size() / 2] = flipped[cursor.size() / 2] == 'A' ? 'B' : 'A';
  // A well-formed place encoded with the real encoder, so the trouble-order case is refused for
  // its order alone.
  server::SchoolKeyset place;
  place.id = 1;
  place.lastSeen = std::time(nullptr);
  // Cut, changed, extended, padded, one-character, raw-byte and oversized cursors all read as cut
  // or changed. A genuine cursor for the trouble order is named as another order, and a last-seen
  // cursor with an empty place counts as changed.
  const std::pair<std::string, std::string> cases[] = {
      {cursor.substr(0, cursor.size() - 1), "cut or changed"},
      {cursor.substr(0, cursor.size() - 4), "cut or changed"},
      {flipped, "cut or changed"},
      {cursor + "A", "cut or changed"},
      {cursor + "%3D", "cut or changed"},  // padding
      {"A", "cut or changed"},
      {"%00%01", "cut or changed"},
      {std::string(4000, 'A'), "cut or changed"},
      {server::encodeSchoolCursor({server::SchoolOrder::kTrouble, place}), "another order"},
      {server::encodeSchoolCursor({server::SchoolOrder::kLastSeen, {}}), "cut or changed"},
  };
  for (const auto& [after, word] : cases) {
    // Traces only the first 80 characters so the 4000-character case does not flood the log.
    SCOPED_TRACE(after.substr(0, 80));
    HttpResponse answer = get("/admin/api/schools?limit=2&after=" + after, session);
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(json::parse(answer.body)["error"].get<std::string>().find(word), std::string::npos)
        << answer.body;
  }
  // The cursor itself still goes on.
  json next = json::parse(get("/admin/api/schools?limit=2&after=" + cursor, session).body);
  EXPECT_EQ(next["schools"].size(), 2u);
}

TEST_F(DataApiTest, ARecordPageEndsAtItsByteBudget) {
  // Records of about 1.5 MiB each: a page of 100 asked for holds a few, and
  // "next" goes on from the last one given.
  SampleRecord big{"大校"};
  // 1536 KiB of interface text makes each record about 1.5 MiB, so the eight records come to about
  // 12 MiB together.
  big.interfaces = std::string(1536 * 1024, 'x');
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(addRecord(big));
  std::string session = login();
  HttpResponse answer = get("/admin/api/records?limit=100", session);
  ASSERT_EQ(answer.status, 200);
  // Under 10 MiB with records of about 1.5 MiB means the page can hold at most six of them.
  EXPECT_LT(answer.body.size(), std::size_t{10} << 20);
  json page = json::parse(answer.body);
  ASSERT_GE(page["records"].size(), 1u);
  ASSERT_LT(page["records"].size(), 8u);
  // next is the id of the last record given, so the following page begins right after it.
  EXPECT_EQ(page["next"], page["records"].back()["id"]);
  // Newest first: the page begins with the last record stored.
  EXPECT_EQ(page["records"][0]["id"], ids.back());
  // The export's pieces are bounded too: each under its budget plus a record.
  server::BodySource source = server::csvExportSource(*store_);
  ASSERT_TRUE(source().has_value());  // the header
  int rows = 0;
  for (int pieces = 0; pieces < 20; ++pieces) {
    auto piece = source();
    ASSERT_TRUE(piece.has_value());
    if (piece->empty()) break;
    // A piece may run past kCsvPieceBytes by one record, which the 2 MiB of slack covers.
    EXPECT_LT(piece->size(), server::kCsvPieceBytes + (2u << 20));
    rows += static_cast<int>(parseCsv(*piece).size());
  }
  // All eight records must show up across the pieces.
  EXPECT_EQ(rows, 8);
}

TEST_F(DataApiTest, RecordsOfASchoolByIdOrKeyAndAnUnknownSchoolIs404) {
  addRecord({"甲校", "match", "电信", {"电信"}});
  addRecord({"乙校", "cross_carrier", "电信", {"联通"}});
  addRecord({"甲校", "cross_carrier", "电信", {"联通"}});
  std::string session = login();
  std::int64_t id = 0;
  // Finds the id the store gave 甲校 so the id query and the key query can be compared.
  for (const auto& school : store_->schools({})) {
    if (school.schoolKey == "甲校") id = school.id;
  }
  ASSERT_GT(id, 0);
  json byId = json::parse(get("/admin/api/records?school_id=" + std::to_string(id), session).body);
  json byKey = json::parse(get("/admin/api/records?school=" + formEncode("甲校"), session).body);
  ASSERT_EQ(byId["records"].size(), 2u);
  // Naming the school by id or by key must give identical JSON.
  EXPECT_EQ(byId, byKey);
  for (const auto& record : byId["records"]) EXPECT_EQ(record["school_key"], "甲校");
  // An unknown id or key is 404, and a key of 2 is looked up as a key and not found. A zero or
  // non-numeric id, or both school_id and school at once, is 400. Every error still comes back as
  // JSON.
  const std::pair<std::string, int> cases[] = {
      {"school_id=9999", 404},  {"school=" + formEncode("丙校"), 404},
      {"school=2", 404},        {"school_id=0", 400},
      {"school_id=x", 400},     {"school_id=1&school=" + formEncode("甲校"), 400},
  };
  for (const auto& [query, status] : cases) {
    SCOPED_TRACE(query);
    HttpResponse answer = get("/admin/api/records?" + query, session);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(headerValue(answer, "Content-Type").value_or(""), "application/json; charset=utf-8");
    EXPECT_TRUE(json::parse(answer.body).contains("error")) << answer.body;
  }
}

TEST_F(DataApiTest, SchoolsListCountsPerVerdictAndCarrier) {
  addRecord({"甲校", "match", "电信", {"电信"}});
  addRecord({"甲校", "cross_carrier", "电信", {"联通", "移动"}});
  addRecord({"乙校", "unknown", "未知", {}});
  std::string session = login();
  json body = json::parse(get("/admin/api/schools", session).body);
  ASSERT_EQ(body["schools"].size(), 2u);
  json first;
  for (const auto& school : body["schools"]) {
    if (school["school"] == "甲校") first = school;
  }
  ASSERT_FALSE(first.is_null()) << body.dump();
  EXPECT_EQ(first["school_key"], "甲校");
  EXPECT_EQ(first["records"], 2);
  // Every verdict is listed, with a zero count where no record has it.
  EXPECT_EQ(first["verdicts"], (json{{"probe_failed", 0},
                                     {"fake_ip", 0},
                                     {"unknown", 0},
                                     {"match", 1},
                                     {"cross_carrier", 1}}));
  EXPECT_EQ(first["public_carriers"], (json{{"电信", 2}}));
  // Each record's DNS list is counted: 电信 from the first record, and 联通 and 移动 from the second.
  EXPECT_EQ(first["dns_carriers"], (json{{"电信", 1}, {"联通", 1}, {"移动", 1}}));
  EXPECT_TRUE(first["last_seen"].is_string());
}

// Splits RFC 4180 text into rows of cells.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  // Starts with one row holding one empty cell, so empty input gives a single row with one empty
  // cell.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote is a literal quote, and a single quote closes the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      if (i + 1 < text.size()) rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  return rows;
}

TEST_F(DataApiTest, CsvKeepsTheOverviewsFiltersAndADateRange) {
  addRecord({"北京市第一中学", "match", "电信", {"电信"}});
  addRecord({"北京市第二中学", "cross_carrier", "电信", {"联通"}});
  addRecord({"上海市实验小学", "cross_carrier", "移动", {"电信"}});
  std::string session = login();
  auto csvRows = [&](const std::string& query) {
    HttpResponse answer = get("/admin/export.csv" + query, session);
    EXPECT_EQ(answer.status, 200) << query << answer.body;
    // Skips the three bytes the export begins with before its header row.
    auto rows = parseCsv(answer.body.substr(3));
    std::vector<std::string> schools;
    // Column 4 holds the school; row 0 is the header.
    for (std::size_t i = 1; i < rows.size(); ++i) schools.push_back(rows[i][4]);
    return schools;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(csvRows("?verdict=cross_carrier"), (Names{"北京市第二中学", "上海市实验小学"}));
  EXPECT_EQ(csvRows("?carrier=" + formEncode("联通")), (Names{"北京市第二中学"}));
  // The carrier filter matches the public or the DNS carrier: the second school has 电信 only as its
  // public carrier, and the third has it only in DNS but fails the search text.
  EXPECT_EQ(csvRows("?carrier=" + formEncode("电信") + "&q=" + formEncode("北京")),
            (Names{"北京市第一中学", "北京市第二中学"}));
  // Dates in Asia/Shanghai: today holds all three, tomorrow none.
  std::time_t now = std::time(nullptr) + 8 * 3600;
  std::tm parts{};
  gmtime_r(&now, &parts);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &parts);
  std::string day(today);
  EXPECT_EQ(csvRows("?from=" + day + "&to=" + day).size(), 3u);
  // Dates far ahead or far behind match no record.
  EXPECT_EQ(csvRows("?from=2099-01-01").size(), 0u);
  EXPECT_EQ(csvRows("?to=2000-01-01").size(), 0u);
  // The verdict in the view's words.
  HttpResponse answer = get("/admin/export.csv?verdict=match", session);
  auto rows = parseCsv(answer.body.substr(3));
  ASSERT_EQ(rows.size(), 2u);
  // Column 6 is the verdict, written in the view's words rather than its code.
  EXPECT_EQ(rows[1][6], "一致");
  // An impossible date, a non-date, an unknown verdict, and a to before from each get 400.
  for (const char* bad : {"?from=2026-02-30", "?to=yesterday", "?verdict=good",
                          "?from=2026-12-18&to=2026-12-17"}) {
    EXPECT_EQ(get(std::string("/admin/export.csv") + bad, session).status, 400) << bad;
  }
}

// The overview's two verdict filters and its export count the same: the
// current state lists the schools whose badge it is and exports all their
// records; "曾有此判定的记录" counts and exports the records of that verdict.
TEST_F(DataApiTest, CsvRowsAgreeWithTheOverviewsCountForEitherVerdictFilter) {
  addRecord({"甲校", "cross_carrier", "电信", {"联通"}});  // old cross-carrier record
  addRecord({"甲校", "match", "电信", {"电信"}});          // now 一致
  addRecord({"乙校", "match", "电信", {"电信"}});
  addRecord({"乙校", "cross_carrier", "电信", {"联通"}});  // now 跨运营商
  addRecord({"丙校", "fake_ip", "电信", {}});
  std::string session = login();
  struct Case {
    std::string filter;
    std::string summary;  // the overview's count line starts with it
    std::vector<std::string> schools;  // the export's rows, oldest first
  };
  // 甲校's latest record is match and 乙校's is cross_carrier. So state=cross_carrier takes 乙校 with
  // both of its records, verdict=cross_carrier takes the cross_carrier record of each school, and
  // both together leave 乙校's single match record. 联通 appears at both schools, so the carrier
  // filter takes all four of their records, and 丙校 matches none.
  const Case cases[] = {
      {"state=cross_carrier", "共 1 所学校，2 条记录", {"乙校", "乙校"}},
      {"verdict=cross_carrier", "共 2 所学校，2 条跨运营商记录", {"甲校", "乙校"}},
      {"state=match", "共 1 所学校，2 条记录", {"甲校", "甲校"}},
      {"state=cross_carrier&verdict=match", "共 1 所学校，1 条一致记录", {"乙校"}},
      {"carrier=" + formEncode("联通"), "共 2 所学校，4 条记录", {"甲校", "甲校", "乙校", "乙校"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    HttpResponse page = get("/admin/?" + c.filter, session);
    ASSERT_EQ(page.status, 200);
    // Looks for the summary paragraph by its class and id and requires that it begins with the
    // expected counts.
    EXPECT_NE(page.body.find("<p class=\"summary\" id=\"summary\">" + c.summary + "。"),
              std::string::npos);
    HttpResponse answer = get("/admin/export.csv?" + c.filter, session);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto rows = parseCsv(answer.body.substr(3));
    std::vector<std::string> schools;
    for (std::size_t i = 1; i < rows.size(); ++i) schools.push_back(rows[i][4]);
    EXPECT_EQ(schools, c.schools);
  }
}

// Times a spreadsheet reads as dates, in the view's zone, beside UTC text;
// the long texts last and left out on request; a fake address named.
TEST_F(DataApiTest, CsvTimesReadAsLocalDatesAndLongTextsComeLast) {
  addRecord({"丙校", "fake_ip", "电信", {}});
  std::string session = login();
  auto rows = parseCsv(get("/admin/export.csv", session).body.substr(3));
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> header = rows[0];
  ASSERT_GE(header.size(), 4u);
  EXPECT_EQ(header[1], "上报时间（北京时间）");
  EXPECT_EQ(header[2], "时差");
  EXPECT_EQ(header[3], "上报时间（UTC）");
  EXPECT_EQ(header[header.size() - 2], "网卡");
  EXPECT_EQ(header.back(), "路由表");
  const std::vector<std::string>& row = rows[1];
  // parseUtc turns the UTC column back into seconds, which the lines below shift by eight hours
  // and format.
  auto utc = server::parseUtc(row[3]);
  ASSERT_TRUE(utc.has_value()) << row[3];
  // "2026-12-18 06:32:20", eight hours after the UTC time.
  std::time_t local = static_cast<std::time_t>(*utc + 8 * 3600);
  std::tm parts{};
  gmtime_r(&local, &parts);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &parts);
  EXPECT_EQ(row[1], expected);
  EXPECT_EQ(row[2], "UTC+08:00");
  // Finds a column by its header text and fails the test if it is absent.
  auto column = [&](const std::string& name) {
    auto it = std::find(header.begin(), header.end(), name);
    EXPECT_NE(it, header.end()) << name;
    return static_cast<std::size_t>(it - header.begin());
  };
  // A fake_ip record with no DNS carriers is described in words in both the DNS carrier column and
  // the verdict column.
  EXPECT_EQ(row[column("DNS 运营商")], "代理软件的虚假地址");
  EXPECT_EQ(row[column("判定")], "虚假地址");

  // columns=short drops exactly the last two columns, and its rows keep the shorter header's
  // width.
  auto brief = parseCsv(get("/admin/export.csv?columns=short", session).body.substr(3));
  ASSERT_EQ(brief.size(), 2u);
  EXPECT_EQ(brief[0].size(), header.size() - 2);
  EXPECT_EQ(std::find(brief[0].begin(), brief[0].end(), "路由表"), brief[0].end());
  EXPECT_EQ(brief[1].size(), brief[0].size());
}

// A bad field typed into the overview's export form is answered with the
// form again and one Chinese line; a token still gets JSON.
TEST_F(DataApiTest, ABadExportFieldShowsTheFormAgainToAPersonAndJsonToAToken) {
  addRecord({"甲校", "match", "电信", {"电信"}});
  std::string session = login();
  // The empty state, verdict and q fields pass, so the only complaint is to before from.
  HttpResponse page =
      get("/admin/export.csv?state=&verdict=&q=&from=2026-12-18&to=2026-12-17", session);
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(headerValue(page, "Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("没有导出：结束日期早于开始日期，请调换或重新选择。"), std::string::npos);
  // The form comes back filled in with the dates as they were typed.
  EXPECT_NE(page.body.find("id=\"export-from\" value=\"2026-12-18\""), std::string::npos);
  EXPECT_EQ(page.body.find("{\"error\""), std::string::npos);
  // Each bad field, including an unknown columns value, brings the form back with its error line.
  for (const char* bad : {"?from=2026-02-30", "?to=yesterday", "?state=good", "?columns=some"}) {
    HttpResponse answer = get(std::string("/admin/export.csv") + bad, session);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_NE(answer.body.find("<p class=\"error\" id=\"form-error\">没有导出："),
              std::string::npos)
        << bad;
  }
  auto token = server::makeApiToken("exporter");
  ASSERT_TRUE(store_->addApiToken(token.id, token.stored));
  // The same mistake made with a bearer token gets a JSON error instead of HTML.
  HttpResponse json = call(bearerGet("/admin/export.csv?from=2026-12-18&to=2026-12-17",
                                     "Bearer " + token.text));
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.body, "{\"error\":\"to must not be before from\"}");
}

TEST_F(DataApiTest, CsvHoldsEveryRecordQuotedWithFormulasDefused) {
  // Each pair is the school text and the cell expected after parsing. Commas, quotes and line
  // breaks survive, while text that starts with =, +, - or @, or with a tab or carriage return
  // before =, gets a leading apostrophe; an = in the middle is left alone.
  const std::pair<std::string, std::string> schools[] = {
      {"普通中学", "普通中学"},
      {"a,b", "a,b"},
      {"说 \"你好\"", "说 \"你好\""},
      {"两\r\n行", "两\r\n行"},
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=HYPERLINK(\"http://x\")", "'\t=HYPERLINK(\"http://x\")"},
      {"\r=1+1", "'\r=1+1"},
      {"中=间", "中=间"},
  };
  for (const auto& [school, cell] : schools) addRecord({school});
  std::string session = login();
  HttpResponse answer = get("/admin/export.csv", session);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(headerValue(answer, "Content-Type").value_or(""), "text/csv; charset=utf-8");
  // The body must begin with these three bytes.
  ASSERT_EQ(answer.body.rfind("\xEF\xBB\xBF", 0), 0u);
  auto rows = parseCsv(answer.body.substr(3));
  // One header row plus one row for each school.
  ASSERT_EQ(rows.size(), 1 + std::size(schools));
  ASSERT_EQ(rows[0][4], "学校");
  for (std::size_t i = 0; i < std::size(schools); ++i) {
    SCOPED_TRACE(schools[i].first);
    ASSERT_EQ(rows[i + 1].size(), rows[0].size());
    EXPECT_EQ(rows[i + 1][4], schools[i].second);
  }
  // Oldest first, and the text of a line end inside a cell survives.
  EXPECT_EQ(answer.body.substr(answer.body.size() - 2), "\r\n");
}

// The export is made a page at a time: the header line, one piece per page
// of records, then the end; a page the store cannot read fails its piece.
TEST(CsvExportSourceTest, OnePiecePerPageAndAFailedPageFailsItsPiece) {
  MemoryStore store;
  for (const char* school : {"一中", "二中", "三中", "四中", "五中"}) {
    server::RecordToStore record;
    record.data.School = school;
    store.storeRecord(std::move(record), [](std::optional<std::int64_t>) {});
  }
  // A page size of 2 turns five records into pieces of 2, 2 and 1 rows after the header, followed
  // by the empty end.
  server::BodySource source = server::csvExportSource(store, {}, {}, 2);
  std::vector<std::string> pieces;
  for (int i = 0; i < 10; ++i) {
    std::optional<std::string> piece = source();
    ASSERT_TRUE(piece.has_value());
    if (piece->empty()) break;
    pieces.push_back(*piece);
  }
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], server::csvHeader());
  const std::size_t rowsPerPiece[] = {2, 2, 1};
  for (std::size_t i = 0; i < std::size(rowsPerPiece); ++i) {
    auto rows = parseCsv(pieces[i + 1]);
    ASSERT_EQ(rows.size(), rowsPerPiece[i]) << pieces[i + 1];
  }
  // Oldest first, so 五中, added last, is alone in the final piece.
  EXPECT_EQ(parseCsv(pieces[3])[0][4], "五中");

  server::BodySource failing = server::csvExportSource(store, {}, {}, 2);
  ASSERT_TRUE(failing().has_value());  // the header needs no store
  // After the header, a read from the failing store yields nullopt rather than an empty end.
  store.failReads = true;
  EXPECT_FALSE(failing().has_value());
}

TEST(CsvCellTest, QuotesOnlyWhereNeeded) {
  // Quoting happens only for a comma, a quote or a newline. A leading =, -, tab or carriage return
  // gets an apostrophe and the cell comes out quoted. A tab in the middle, a - that is not first,
  // and text that already starts with ' stay bare.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"a\"b", "\"a\"\"b\""},
      {"a\nb", "\"a\nb\""},
      {"=1", "\"'=1\""},
      {"-", "\"'-\""},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      {"a\tb", "a\tb"},
      {"1-2", "1-2"},
      {"'=1", "'=1"},
  };
  for (const auto& [text, cell] : cases) {
    std::string out;
    server::appendCsvCell(out, text);
    EXPECT_EQ(out, cell) << text;
  }
}

}  // namespace
}  // namespace netcheck::testing
