/*
 * Turns the overview's and export's query fields into checked requests and answers the CSV export.
 * schoolFilters validates the school filters, and exportRequest adds a date range and a column
 * choice. exportResponse first pages through the store to collect the keys of the matching schools
 * when a filter narrows them, then hands the record filter to csvExportResponse. filterQuery
 * writes the filters back as a query string for links.
 */
#include "admin/export_query.h"

#include <unordered_set>

#include "admin/pages.h"
#include "view/local_time.h"

namespace netcheck::server {
namespace {

// Applies to q, carrier, city and district; a longer value is refused rather than cut.
constexpr std::size_t kMaxFilterBytes = 200;
// Schools read at once while the export collects the keys of those listed.
constexpr int kKeysPerRead = 10000;

}  // namespace

std::optional<SchoolQuery> schoolFilters(const QueryFields& query, FieldError& error) {
  SchoolQuery filters;
  filters.latestVerdict = query.get("state");
  filters.verdict = query.get("verdict");
  filters.carrier = query.get("carrier");
  filters.search = query.get("q");
  filters.region.city = query.get("city");
  filters.region.district = query.get("district");
  // A city alone is accepted, but a district without its city is refused.
  if (filters.region.district && !filters.region.city) {
    // One district name is found in many cities.
    error = {"district needs its city", "选择区县前请先选择地市。"};
    return std::nullopt;
  }
  // Both verdict fields follow one rule, and the first unknown one sets the error.
  for (const auto* verdict : {&filters.latestVerdict, &filters.verdict}) {
    if (*verdict && !isKnownVerdict(**verdict)) {
      error = {"verdict and state must be one of " + knownVerdictList(), "没有这种判定。"};
      return std::nullopt;
    }
  }
  if ((filters.search && filters.search->size() > kMaxFilterBytes) ||
      (filters.carrier && filters.carrier->size() > kMaxFilterBytes) ||
      (filters.region.city && filters.region.city->size() > kMaxFilterBytes) ||
      (filters.region.district && filters.region.district->size() > kMaxFilterBytes)) {
    error = {"q, carrier, city and district are at most 200 bytes",
             "筛选内容过长（最多 200 字节）。"};
    return std::nullopt;
  }
  return filters;
}

std::optional<ExportRequest> exportRequest(const QueryFields& query, const ViewContext& view,
                                           FieldError& error) {
  if (!query.ok) {
    error = {"the query string has a bad percent escape", "地址中的参数无法解析。"};
    return std::nullopt;
  }
  auto filters = schoolFilters(query, error);
  if (!filters) return std::nullopt;
  ExportRequest request;
  request.schools = *filters;
  request.filter.verdict = filters->verdict;
  request.filter.scope = filters->scope;
  if (auto text = query.get("from")) {
    auto date = parseLocalDate(*text);
    if (!date) {
      error = {"from must be a date, YYYY-MM-DD", "开始日期不是有效的日期（年-月-日）。"};
      return std::nullopt;
    }
    // The lower bound is the start of that local day in the view's zone.
    request.filter.from = view.time.startOf(*date);
  }
  if (auto text = query.get("to")) {
    auto date = parseLocalDate(*text);
    if (!date) {
      error = {"to must be a date, YYYY-MM-DD", "结束日期不是有效的日期（年-月-日）。"};
      return std::nullopt;
    }
    // The upper bound is the start of the following day, which makes "to" inclusive: the same date
    // in from and to covers one whole day.
    request.filter.to = view.time.startOf(addDays(*date, 1));
  }
  // A "to" one day before "from" gives equal bounds, which is refused here too.
  if (request.filter.from && request.filter.to && *request.filter.to <= *request.filter.from) {
    error = {"to must not be before from", "结束日期早于开始日期，请调换或重新选择。"};
    return std::nullopt;
  }
  // Without a columns field the default kAll stays, and "all" leaves it unchanged.
  if (auto text = query.get("columns")) {
    if (*text == "short") {
      request.columns = CsvColumns::kShort;
    } else if (*text != "all") {
      error = {"columns must be all or short", "没有这种导出列的选项。"};
      return std::nullopt;
    }
  }
  return request;
}

HttpResponse exportResponse(RecordStore& store, ExportRequest request, const ViewContext& view) {
  const SchoolQuery& schools = request.schools;
  // A verdict alone needs no list: its records are those of the schools it
  // matches. The other filters narrow the schools, whose records then go out.
  if (schools.latestVerdict || schools.carrier || schools.search ||
      !schools.region.wholeProvince()) {
    auto keys = std::make_shared<std::unordered_set<std::string>>();
    SchoolQuery read = schools;
    // Keyset paging by last seen: offset stays 0, and each read starts after the last school of
    // the previous page.
    read.order = SchoolOrder::kLastSeen;
    read.limit = kKeysPerRead;
    read.offset = 0;
    for (;;) {
      std::vector<SchoolSummary> page = store.schools(read);
      for (const SchoolSummary& school : page) keys->insert(school.schoolKey);
      // A page shorter than kKeysPerRead ends the loop. With exactly 10000 matching schools, one
      // more read comes back empty.
      if (page.size() < static_cast<std::size_t>(read.limit)) break;
      read.after = keysetOf(page.back());
    }
    request.filter.schoolKeys = std::move(keys);
  }
  return csvExportResponse(store, std::move(request.filter),
                           CsvLayout{request.columns, &view.time});
}

std::string filterQuery(const SchoolQuery& filters) {
  // The four main fields are always written, empty when unset, so every link carries the same
  // names.
  std::string query = "state=" + encodeQueryValue(filters.latestVerdict.value_or("")) +
                      "&verdict=" + encodeQueryValue(filters.verdict.value_or("")) +
                      "&carrier=" + encodeQueryValue(filters.carrier.value_or("")) +
                      "&q=" + encodeQueryValue(filters.search.value_or(""));
  // The region only when chosen: most lists have no official list to filter by.
  if (filters.region.city) query += "&city=" + encodeQueryValue(*filters.region.city);
  if (filters.region.district) query += "&district=" + encodeQueryValue(*filters.region.district);
  return query;
}

}  // namespace netcheck::server
