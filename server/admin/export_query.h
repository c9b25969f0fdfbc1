#pragma once

#include <optional>
#include <string>

#include "admin/csv_export.h"
#include "admin/query_fields.h"
#include "admin/view_context.h"
#include "store/record_store.h"

namespace netcheck::server {

// A bad value in the overview's or the export's fields: in English for the
// data API's JSON, in Chinese for the page that shows the form again.
struct FieldError {
  std::string english;
  std::string chinese;
};

// The overview's filters as the address gives them: "state" (the latest
// record's verdict, the badge), "verdict" (schools with any record of it),
// "carrier", "q", "city" and "district" (地市 and 区县; a district only with
// its city). Sets `error` and returns nullopt on a bad value. The account's
// scope is the caller's to set.
std::optional<SchoolQuery> schoolFilters(const QueryFields& query, FieldError& error);

// What GET /admin/export.csv asked for: the schools (the overview's
// filters), the records and the columns.
struct ExportRequest {
  SchoolQuery schools;
  CsvFilter filter;  // without its school keys yet
  CsvColumns columns = CsvColumns::kAll;
};

// Reads the export's fields: the filters, "from" and "to" (local dates of
// the view's zone, both included), "columns" ("all", the default, or
// "short"). Sets `error` and returns nullopt on a bad value.
std::optional<ExportRequest> exportRequest(const QueryFields& query, const ViewContext& view,
                                           FieldError& error);

// The export's response for `request`: the keys of the schools its filters
// match are read first when a filter narrows the schools.
HttpResponse exportResponse(RecordStore& store, ExportRequest request, const ViewContext& view);

// The filters' part of an address ("state=...&verdict=...&carrier=...&q=...", then
// "&city=..." and "&district=..." when chosen).
std::string filterQuery(const SchoolQuery& filters);

}  // namespace netcheck::server
