/*
 * Admin page handlers for a signed-in operator. Each parses its query, narrows every store read to
 * the operator's scope, and renders through the page renderers. The overview checks filters, page
 * number and sort in that order. On the first bad field it falls back to defaults and redraws with
 * a Chinese error and status 400, keeping the filters when only a later field was wrong. The
 * export either goes through exportResponse or redraws the overview with what was typed. The
 * school page combines a bounded page of records, the timeline history and an optional
 * registration.
 */
#include "admin/page_handlers.h"

#include <ctime>

#include "admin/bounded_reads.h"
#include "admin/export_query.h"
#include "admin/query_fields.h"
#include "admin/responses.h"
#include "admin/templates.h"
#include "util/whole_number.h"
#include "view/verdict_timeline.h"

namespace netcheck::server {
namespace {

// At most this many records are listed on one school page; kMaxPageRecordBytes may end the page
// earlier.
constexpr int kPageRecords = 100;
// The records of a school's page end before this many bytes of them.
constexpr std::size_t kMaxPageRecordBytes = 4 << 20;
// The newest records of a school's last 90 days that its page sums up.
constexpr int kHistoryRecords = 20000;

// A 400 page in the normal layout, titled as a filter error, for query fields that cannot be used
// at all.
HttpResponse badPage(const PageUser& user, const std::string& message) {
  return htmlResponse(400, renderErrorPage(user, "筛选条件有误", message));
}

}  // namespace

// The last notifications the overview lists.
constexpr int kNotificationsShown = 20;

namespace {

// The overview for `filters`; with `echo.error` it says what was wrong with
// the fields, above the form that holds what was typed.
HttpResponse drawOverview(RecordStore& store, const PageUser& user, const ViewContext& view,
                          SchoolQuery filters, SchoolOrder order, std::int64_t page,
                          const FormEcho& echo) {
  // The database counts the matching schools and reads one page of them in
  // that order: a page deep in the list costs a longer walk of the order's
  // index, never more memory. Only what the operator's scope holds.
  filters.scope = user.scope;
  // Totals are counted before order, limit and offset are set, so they cover every matching school
  // rather than one page. The overview's page count depends on this.
  auto totals = store.schoolTotals(filters);
  if (!totals) return storeFailed();
  filters.order = order;
  filters.limit = static_cast<int>(kSchoolsPerPage);
  // Page 3 at 50 schools per page skips 100 schools. Every caller passes a page of at least 1, so
  // the offset is never negative.
  filters.offset = (page - 1) * kSchoolsPerPage;
  std::vector<SchoolSummary> schools = store.schools(filters);
  auto regions = store.regions(user.scope);
  if (!regions) return storeFailed();
  std::vector<NotificationEntry> notifications;
  std::vector<HeldChange> held;
  // Without an outbox both notification lists stay empty. Held changes are read only when a quiet
  // time is configured.
  if (NotificationOutbox* outbox = store.outbox()) {
    notifications = outbox->recentNotifications(kNotificationsShown, user.scope);
    if (view.notifyQuietSeconds > 0) {
      held = outbox->heldChanges(view.notifyQuietSeconds, std::time(nullptr), kNotificationsShown,
                                 user.scope);
    }
  }
  // Any echoed error makes the status 400 even though a full overview is drawn.
  return htmlResponse(echo.error.empty() ? 200 : 400,
                      renderOverviewPage(user, view, schools, *totals, filters, order, page,
                                         notifications, echo, held, *regions));
}

// An echo carrying only the error, so the export form's fields come back empty.
FormEcho saying(std::string error) {
  FormEcho echo;
  echo.error = std::move(error);
  return echo;
}

// What was typed into the export's fields, to show again.
FormEcho exportEcho(const QueryFields& query, std::string error) {
  FormEcho echo;
  echo.error = std::move(error);
  echo.from = query.get("from").value_or("");
  echo.to = query.get("to").value_or("");
  // The columns choice falls back to short when the field is absent, which matches the overview's
  // own export link.
  echo.columns = query.get("columns").value_or("short");
  return echo;
}

}  // namespace

HttpResponse overviewPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                          const ViewContext& view) {
  QueryFields query = queryFields(request);
  // An unparsable query drops every filter and shows all schools in trouble order on page 1.
  if (!query.ok) {
    return drawOverview(store, user, view, {}, SchoolOrder::kTrouble, 1,
                        saying("地址中的参数无法解析，已显示全部学校。"));
  }
  FieldError error;
  auto filters = schoolFilters(query, error);
  if (!filters) {
    // What was typed stays in the search box when it is not the fault.
    return drawOverview(store, user, view, {}, SchoolOrder::kTrouble, 1,
                        saying(error.chinese + "已显示全部学校。"));
  }
  std::int64_t page = 1;
  if (auto text = query.get("page")) {
    // Page numbers outside 1 to 1000000 are rejected. The filters parsed so far are kept, and page
    // 1 is shown.
    auto number = parseNumber(*text, 1, 1000000);
    if (!number) {
      return drawOverview(store, user, view, *filters, SchoolOrder::kTrouble, 1,
                          saying("页码必须是正整数，已显示第 1 页。"));
    }
    page = *number;
  }
  SchoolOrder order = SchoolOrder::kTrouble;
  if (auto text = query.get("sort")) {
    auto parsed = parseSchoolOrder(*text);
    // An unknown sort keeps the requested page and filters but falls back to trouble order.
    if (!parsed) {
      return drawOverview(store, user, view, *filters, SchoolOrder::kTrouble, page,
                          saying("没有这种排序方式，已按问题多少排序。"));
    }
    order = *parsed;
  }
  return drawOverview(store, user, view, *filters, order, page, FormEcho{});
}

HttpResponse exportPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                        const ViewContext& view) {
  QueryFields query = queryFields(request);
  FieldError error;
  auto asked = exportRequest(query, view, error);
  // The operator's scope replaces whatever the query gave, for both the schools chosen and the
  // records filtered, so an export stays inside it.
  if (asked) {
    asked->schools.scope = user.scope;
    asked->filter.scope = user.scope;
    return exportResponse(store, std::move(*asked), view);
  }
  FieldError filterError;
  // Filters are parsed again on their own so the redrawn overview keeps them. If they fail too,
  // all schools are shown, and only the export's error is reported.
  auto filters = query.ok ? schoolFilters(query, filterError) : std::nullopt;
  return drawOverview(store, user, view, filters.value_or(SchoolQuery{}), SchoolOrder::kTrouble, 1,
                      exportEcho(query, "没有导出：" + error.chinese));
}

HttpResponse schoolPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                        const ViewContext& view, std::int64_t id) {
  QueryFields query = queryFields(request);
  if (!query.ok) return badPage(user, "地址中的参数无法解析。");
  // A school outside the operator's scope gives the same 404 as a missing one.
  auto school = store.school(id, user.scope);
  if (!school) return pageNotFound(user);
  RecordQuery recordQuery;
  recordQuery.schoolKey = school->schoolKey;
  recordQuery.scope = user.scope;
  if (auto before = query.get("before")) {
    // before accepts any positive 64-bit value. The value for the next page comes back from
    // readRecordPage as records.next.
    auto number = parseNumber(*before, 1, INT64_MAX);
    if (!number) return badPage(user, "before 必须是正整数。");
    recordQuery.before = *number;
  }
  RecordPage records = readRecordPage(store, recordQuery, kPageRecords, kMaxPageRecordBytes);
  std::int64_t now = std::time(nullptr);
  // The window starts at the beginning of the day kTimelineDays - 1 days before today in the
  // view's zone. With 90 days, that covers today and the 89 days before it.
  std::int64_t since = view.time.startOf(addDays(view.time.date(now), -(kTimelineDays - 1)));
  auto history = store.schoolHistory(id, since, kHistoryRecords, user.scope);
  if (!history) return storeFailed();
  std::optional<SchoolRegistration> registration;
  // The registration is looked up only when the store has a registry. Otherwise the page is drawn
  // without one.
  if (SchoolRegistry* registry = store.registry()) registration = registry->registration(id);
  return htmlResponse(200, renderSchoolPage(user, view, *school, *history, now, records.records,
                                            records.next, registration));
}

HttpResponse recordPage(RecordStore& store, const PageUser& user, const ViewContext& view,
                        std::int64_t id) {
  // The record is read inside the operator's scope, so one outside it is a plain 404.
  auto record = store.record(id, user.scope);
  if (!record) return pageNotFound(user);
  return htmlResponse(200, renderRecordPage(user, view, *record));
}

HttpResponse helpPage(const PageUser& user, const ViewContext& view) {
  return htmlResponse(200, renderHelpPage(user, view));
}

HttpResponse pageNotFound(const PageUser& user) {
  return htmlResponse(404, renderErrorPage(user, "找不到页面", "没有这个页面或记录。"));
}

HttpResponse stylesheet(const HttpRequest& request) {
  // Only GET is served. Any other method is answered as not allowed, naming GET.
  if (request.method != "GET") return methodNotAllowed("GET");
  HttpResponse response;
  response.headers.emplace_back("Content-Type", "text/css; charset=utf-8");
  // The stylesheet may be cached for an hour, unlike the pages, which carry no cache header here.
  response.headers.emplace_back("Cache-Control", "max-age=3600");
  response.body = std::string(adminTemplate("admin.css"));
  return withSecurityHeaders(std::move(response));
}

}  // namespace netcheck::server
