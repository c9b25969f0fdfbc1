/*
 * Streams, as a CSV download, the registered schools in the given scope and region that never
 * reported. The response's body source is a callback that is called repeatedly, and a shared
 * Progress object carries the cursor from call to call. The first call yields the header row. Each
 * later call reads up to kSchoolsPerRead schools whose code comes after the last code sent, and
 * turns them into CSV rows. Once a short page has been seen, each call returns an empty string.
 */
#include "admin/never_seen_csv.h"

#include <memory>

#include "admin/csv_export.h"
#include "admin/responses.h"

namespace netcheck::server {
namespace {

constexpr int kSchoolsPerRead = 2000;

}  // namespace

HttpResponse neverSeenCsvResponse(RecordStore& store, RegionScope scope, RegionScope region) {
  struct Progress {
    bool headerSent = false;
    bool finished = false;
    std::optional<std::string> afterCode;
  };
  auto progress = std::make_shared<Progress>();
  HttpResponse response;
  // The callback holds the store by reference and Progress through a shared pointer, so the cursor
  // outlives this function for as long as the body is being read.
  response.bodySource = [&store, scope, region, progress]() -> std::optional<std::string> {
    if (!progress->headerSent) {
      progress->headerSent = true;
      // The byte order mark makes spreadsheet programs read UTF-8.
      return std::string("\xEF\xBB\xBF学校代码,学校名称,地市,区县\r\n");
    }
    if (progress->finished) return std::string();
    NeverSeenQuery query{scope, region, progress->afterCode, kSchoolsPerRead};
    auto page = store.neverSeenSchools(query);
    if (!page) return std::nullopt;
    std::string piece;
    for (const RegisteredSchool& school : *page) {
      appendCsvCell(piece, school.code);
      piece += ',';
      appendCsvCell(piece, school.name);
      piece += ',';
      appendCsvCell(piece, school.city);
      piece += ',';
      appendCsvCell(piece, school.district);
      piece += "\r\n";
    }
    // A page shorter than kSchoolsPerRead is the last. A list of exactly 2000 schools therefore
    // takes one more read, which returns none and leaves afterCode unchanged.
    if (page->size() < static_cast<std::size_t>(kSchoolsPerRead)) progress->finished = true;
    if (!page->empty()) progress->afterCode = page->back().code;
    return piece;
  };
  response.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
  response.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"netcheck-never-seen.csv\"");
  response.headers.emplace_back("Cache-Control", "no-store");
  return withSecurityHeaders(std::move(response));
}

}  // namespace netcheck::server
