#include "admin/data_api.h"

#include "admin/csv_export.h"
#include "admin/query_fields.h"
#include "admin/record_json.h"
#include "admin/responses.h"
#include "rules/whole_number.h"

namespace netcheck::server {
namespace {

constexpr long long kDefaultApiLimit = 100;
constexpr long long kMaxApiLimit = 1000;

HttpResponse apiRecords(RecordStore& store, const HttpRequest& request) {
  QueryFields query = queryFields(request);
  if (!query.ok) return jsonResponse(400, errorJSON("the query string has a bad percent escape"));
  RecordQuery recordQuery;
  recordQuery.schoolKey = query.get("school");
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
  // One more than asked tells whether another page follows.
  recordQuery.limit = static_cast<int>(limit) + 1;
  auto records = store.records(recordQuery);
  std::optional<std::int64_t> next;
  if (records.size() > static_cast<std::size_t>(limit)) {
    records.resize(static_cast<std::size_t>(limit));
    next = records.back().id;
  }
  return jsonResponse(200, recordsJSON(records, next));
}

HttpResponse apiSchools(RecordStore& store, const HttpRequest& request) {
  QueryFields query = queryFields(request);
  if (!query.ok) return jsonResponse(400, errorJSON("the query string has a bad percent escape"));
  SchoolQuery filters;
  filters.verdict = query.get("verdict");
  filters.carrier = query.get("carrier");
  filters.search = query.get("q");
  if (filters.verdict && !isKnownVerdict(*filters.verdict)) {
    return jsonResponse(400, errorJSON("verdict must be one of " + knownVerdictList()));
  }
  return jsonResponse(200, schoolsJSON(store.schools(filters)));
}

}  // namespace

HttpResponse dataApiResponse(RecordStore& store, const HttpRequest& request) {
  if (request.method != "GET") {
    HttpResponse response = jsonResponse(405, errorJSON("only GET is allowed here"));
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  std::string_view path = request.path();
  if (path == "/admin/api/records") return apiRecords(store, request);
  if (path == "/admin/api/schools") return apiSchools(store, request);
  if (path == "/admin/export.csv") return csvExportResponse(store);
  return jsonResponse(404, errorJSON("no such API path"));
}

HttpResponse dataApiUnauthorized() {
  HttpResponse response =
      jsonResponse(401, errorJSON("sign in or send Authorization: Bearer TOKEN"));
  response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"netcheck admin\"");
  return response;
}

}  // namespace netcheck::server
