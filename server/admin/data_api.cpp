/*
 * Serves the admin data API to a caller already granted a RegionScope. It returns records as JSON
 * pages, schools as JSON pages with cursors, and two CSV exports. dataApiResponse accepts only GET
 * and routes by path. Each handler parses the query string, answers a bad field with a 400 JSON
 * error, and passes the scope into every store read. Record pages go through readRecordPage under
 * a byte cap. School pages ask the store for one row more than the limit to learn whether another
 * page follows.
 */
#include "admin/data_api.h"

#include <algorithm>
#include <utility>

#include "admin/bounded_reads.h"
#include "admin/csv_export.h"
#include "admin/export_query.h"
#include "admin/never_seen_csv.h"
#include "admin/query_fields.h"
#include "admin/record_json.h"
#include "admin/responses.h"
#include "admin/school_cursor.h"
#include "rules/school_key.h"
#include "util/whole_number.h"
#include "view/local_time.h"

namespace netcheck::server {
namespace {

constexpr long long kDefaultApiLimit = 100;
constexpr long long kMaxApiLimit = 1000;
constexpr long long kDefaultSchoolsLimit = 1000;
constexpr long long kMaxSchoolsLimit = 10000;
// An API page ends before this many bytes of records or of JSON.
constexpr std::size_t kMaxPageBytes = 8 << 20;

HttpResponse apiRecords(RecordStore& store, const HttpRequest& request, const RegionScope& scope) {
  QueryFields query = queryFields(request);
  if (!query.ok) return jsonResponse(400, errorJSON("the query string has a bad percent escape"));
  RecordQuery recordQuery;
  recordQuery.scope = scope;
  auto schoolId = query.get("school_id");
  auto schoolKey = query.get("school");
  // Both filters name a school, and they could disagree, so giving both is refused.
  if (schoolId && schoolKey) {
    return jsonResponse(400, errorJSON("give school_id or school, not both"));
  }
  if (schoolId) {
    auto id = parseNumber(*schoolId, 1, INT64_MAX);
    if (!id) return jsonResponse(400, errorJSON("school_id must be a positive school id"));
    // The lookup runs under the caller's scope; when it finds nothing, the answer is 404.
    auto school = store.school(*id, scope);
    if (!school) return jsonResponse(404, errorJSON("no school with id " + *schoolId));
    recordQuery.schoolKey = school->schoolKey;
  }
  if (schoolKey) {
    // The given name is first turned into a school key, and the error message shows that key
    // rather than the text sent.
    std::string key = server::schoolKey(*schoolKey);
    // The overview's search is a substring match: keep the exact key only.
    SchoolQuery byName;
    byName.search = key;
    byName.scope = scope;
    bool known = false;
    // The search can match many schools by substring, so up to 100 pages are walked for the exact
    // key. The walk stops early on a match or on a short page, and a key not found within those
    // pages is answered 404.
    for (int pages = 0; !known && pages < 100; ++pages) {
      std::vector<SchoolSummary> read = store.schools(byName);
      for (const SchoolSummary& school : read) known = known || school.schoolKey == key;
      if (read.size() < static_cast<std::size_t>(byName.limit)) break;
      byName.after = keysetOf(read.back());
    }
    if (!known) return jsonResponse(404, errorJSON("no school with the key " + key));
    recordQuery.schoolKey = key;
  }
  recordQuery.verdict = query.get("verdict");
  if (recordQuery.verdict && !isKnownVerdict(*recordQuery.verdict)) {
    return jsonResponse(400, errorJSON("verdict must be one of " + knownVerdictList()));
  }
  long long limit = kDefaultApiLimit;
  if (auto text = query.get("limit")) {
    auto number = parseNumber(*text, 1, kMaxApiLimit);
    if (!number) return jsonResponse(400, errorJSON("limit must be a whole number from 1 to 1000"));
    limit = *number;
  }
  if (auto text = query.get("before")) {
    auto number = parseNumber(*text, 1, INT64_MAX);
    if (!number) return jsonResponse(400, errorJSON("before must be a positive record id"));
    recordQuery.before = *number;
  }
  // A limit of up to 1000 records may still end sooner at the byte cap; the JSON then carries
  // next.
  RecordPage page = readRecordPage(store, recordQuery, static_cast<int>(limit), kMaxPageBytes);
  return jsonResponse(200, recordsJSON(page.records, page.next));
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The place `after` names in `order`, or why it names none. A cursor (the
// `next` of a page) holds where its page ended. A school id, as pages gave
// before they gave cursors, still works: the page then starts from that
// school's place as it is now.
std::pair<SchoolKeyset, std::string> schoolsAfter(RecordStore& store, const std::string& text,
                                                  SchoolOrder order, const RegionScope& scope) {
  // A text of digits only is taken as a school id. It is refused when it is 0 or too large for
  // parseNumber's range.
  if (allDigits(text)) {
    auto number = parseNumber(text, 1, INT64_MAX);
    if (!number) return {{}, "after must be the next of a page or a positive school id"};
    auto school = store.school(*number, scope);
    if (!school) return {{}, "after names no school"};
    return {keysetOf(*school), ""};
  }
  auto cursor = decodeSchoolCursor(text);
  if (!cursor) {
    return {{},
            "after is not the next of a page: it was cut or changed; start again without after"};
  }
  // A cursor holds a place in one sort order, so a cursor from another order is refused.
  if (cursor->order != order) return {{}, "after is the next of a page in another order"};
  return {cursor->place, ""};
}

HttpResponse apiSchools(RecordStore& store, const HttpRequest& request, const RegionScope& scope) {
  QueryFields query = queryFields(request);
  if (!query.ok) return jsonResponse(400, errorJSON("the query string has a bad percent escape"));
  SchoolQuery filters;
  filters.verdict = query.get("verdict");
  filters.carrier = query.get("carrier");
  filters.search = query.get("q");
  filters.region = {query.get("city"), query.get("district")};
  filters.scope = scope;
  // A district names no place without its city.
  if (filters.region.district && !filters.region.city) {
    return jsonResponse(400, errorJSON("district needs its city"));
  }
  if (filters.verdict && !isKnownVerdict(*filters.verdict)) {
    return jsonResponse(400, errorJSON("verdict must be one of " + knownVerdictList()));
  }
  long long limit = kDefaultSchoolsLimit;
  if (auto text = query.get("limit")) {
    auto number = parseNumber(*text, 1, kMaxSchoolsLimit);
    if (!number) {
      return jsonResponse(400, errorJSON("limit must be a whole number from 1 to 10000"));
    }
    limit = *number;
  }
  if (auto text = query.get("after")) {
    auto place = schoolsAfter(store, *text, filters.order, scope);
    if (!place.second.empty()) return jsonResponse(400, errorJSON(place.second));
    filters.after = place.first;
  }
  // One more than asked tells whether another page follows.
  filters.limit = static_cast<int>(limit) + 1;
  std::vector<SchoolSummary> schools = store.schools(filters);
  bool more = schools.size() > static_cast<std::size_t>(limit);
  if (more) schools.resize(static_cast<std::size_t>(limit));
  return jsonResponse(200, schoolsJSON(schools, filters.order, more, kMaxPageBytes));
}

// GET /admin/export.csv for a token: a bad field is answered in JSON.
HttpResponse csvExport(RecordStore& store, const HttpRequest& request, const ViewContext& view,
                       const RegionScope& scope) {
  // exportRequest fills error when it refuses a field; only its English text is sent.
  FieldError error;
  auto asked = exportRequest(queryFields(request), view, error);
  if (!asked) return jsonResponse(400, errorJSON(error.english));
  // The caller's scope is assigned after parsing, so it replaces whatever exportRequest set in
  // both the school list and the record filter.
  asked->schools.scope = scope;
  asked->filter.scope = scope;
  return exportResponse(store, std::move(*asked), view);
}

}  // namespace

HttpResponse dataApiResponse(RecordStore& store, const HttpRequest& request,
                             const ViewContext& view, const RegionScope& scope) {
  // Every other method gets a 405 with an Allow header naming GET.
  if (request.method != "GET") {
    HttpResponse response = jsonResponse(405, errorJSON("only GET is allowed here"));
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  std::string_view path = request.path();
  if (path == "/admin/api/records") return apiRecords(store, request, scope);
  if (path == "/admin/api/schools") return apiSchools(store, request, scope);
  if (path == "/admin/export.csv") return csvExport(store, request, view, scope);
  if (path == "/admin/never-seen.csv") {
    QueryFields query = queryFields(request);
    RegionScope region{query.get("city"), query.get("district")};
    // A bad percent escape and a district without its city get the same 400.
    if (!query.ok || (region.district && !region.city)) {
      return jsonResponse(400, errorJSON("give city, or city and district"));
    }
    return neverSeenCsvResponse(store, scope, region);
  }
  // Any other path under this handler is a JSON 404.
  return jsonResponse(404, errorJSON("no such API path"));
}

// The 401 carries a Bearer challenge, so a client learns to send a token.
HttpResponse dataApiUnauthorized() {
  HttpResponse response =
      jsonResponse(401, errorJSON("sign in or send Authorization: Bearer TOKEN"));
  response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"netcheck admin\"");
  return response;
}

}  // namespace netcheck::server
