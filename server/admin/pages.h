#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/view_context.h"
#include "store/record_store.h"

namespace netcheck::server {

// Who is signed in, for the page header and its logout form; an empty name
// means nobody.
struct PageUser {
  std::string name;
  std::string csrfToken;
  RegionScope scope;  // what the administrator sees
};

// Schools in one page of the overview table: a long table is slow to draw
// and of no use on a phone; the filters narrow it.
inline constexpr std::int64_t kSchoolsPerPage = 100;

// The orders of the overview, by their names in the address: "trouble"
// (the default), "name", "records", "last_seen".
std::optional<SchoolOrder> parseSchoolOrder(std::string_view text);

// Whole HTML pages. Every value is HTML-escaped by the templates.
std::string renderLoginPage(const std::string& csrfToken, const std::string& error,
                            const std::string& userName);
// What the overview's form shows again after a bad field: the line saying
// what was wrong, and the export's fields as typed.
struct FormEcho {
  std::string error;
  std::string from, to;
  std::string columns = "short";
};

// The overview: the table shows `schools`, page `page` (from 1) of the
// schools matching `filters` in `order`; the summary line, the page count
// and the chart come from `totals`, which counts all of them. The last
// notifications, sent, waiting and given up, follow the table.
std::string renderOverviewPage(const PageUser& user, const ViewContext& view,
                               const std::vector<SchoolSummary>& schools,
                               const SchoolTotals& totals, const SchoolQuery& filters,
                               SchoolOrder order, std::int64_t page,
                               const std::vector<NotificationEntry>& notifications = {},
                               const FormEcho& echo = {},
                               const std::vector<HeldChange>& held = {},
                               const std::vector<RegionScope>& regions = {});
// `history` is the school's last 90 days (newest first) as of `now`.
std::string renderSchoolPage(const PageUser& user, const ViewContext& view,
                             const SchoolSummary& school, const std::vector<HistoryRecord>& history,
                             std::int64_t now, const std::vector<StoredRecord>& records,
                             std::optional<std::int64_t> nextBefore,
                             const std::optional<SchoolRegistration>& registration = std::nullopt);
std::string renderRecordPage(const PageUser& user, const ViewContext& view,
                             const StoredRecord& record);
std::string renderHelpPage(const PageUser& user, const ViewContext& view);
std::string renderErrorPage(const PageUser& user, const std::string& title,
                            const std::string& message);

// `contentHtml` (already escaped) in the admin layout, titled `title`.
std::string renderInLayout(const PageUser& user, const std::string& title,
                           const std::string& contentHtml);

// Percent-encodes `text` for a query value.
std::string encodeQueryValue(const std::string& text);

}  // namespace netcheck::server
