#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/verdict_chart.h"
#include "store/record_store.h"

namespace netcheck::server {

// Who is signed in, for the page header and its logout form; an empty name
// means nobody.
struct PageUser {
  std::string name;
  std::string csrfToken;
};

// Schools in one page of the overview table: a long table is slow to draw
// and of no use on a phone; the filters narrow it.
inline constexpr std::int64_t kSchoolsPerPage = 100;

// Whole HTML pages. Every value is HTML-escaped by the templates.
std::string renderLoginPage(const std::string& csrfToken, const std::string& error,
                            const std::string& userName);
// What the overview counts over every school that matches its filters.
struct OverviewTotals {
  std::int64_t schools = 0;
  std::int64_t records = 0;
  ChartCounts chart;
};

// The overview: `schools` is the table's page `page` (from 1), `totals`
// count every school that matches `filters`, `nextAfter` is the last school
// of the page when another page follows.
std::string renderOverviewPage(const PageUser& user, const std::vector<SchoolSummary>& schools,
                               const OverviewTotals& totals, const SchoolQuery& filters,
                               std::int64_t page, std::optional<std::int64_t> nextAfter);
std::string renderSchoolPage(const PageUser& user, const SchoolSummary& school,
                             const std::vector<StoredRecord>& records,
                             std::optional<std::int64_t> nextBefore);
std::string renderRecordPage(const PageUser& user, const StoredRecord& record);
std::string renderErrorPage(const PageUser& user, const std::string& title,
                            const std::string& message);

// Percent-encodes `text` for a query value.
std::string encodeQueryValue(const std::string& text);

}  // namespace netcheck::server
