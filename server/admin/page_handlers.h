#pragma once

#include <cstdint>

#include "admin/pages.h"
#include "admin/view_context.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// The admin view's pages for a signed-in operator: each reads its query,
// asks the store and draws the page (or a Chinese refusal).

// GET /admin/: the schools, filtered and paged, with the chart.
// Ranked by trouble unless ?sort=name, records or last_seen.
HttpResponse overviewPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                          const ViewContext& view);
// GET /admin/export.csv from a signed-in browser: the export, or the
// overview again with one Chinese line on what was wrong.
HttpResponse exportPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                        const ViewContext& view);
// GET /admin/schools/ID: one school's state, nameservers, timeline and
// records, newest first.
HttpResponse schoolPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                        const ViewContext& view, std::int64_t id);
// GET /admin/records/ID: one record.
HttpResponse recordPage(RecordStore& store, const PageUser& user, const ViewContext& view,
                        std::int64_t id);
// GET /admin/help: what the verdicts and derived fields mean.
HttpResponse helpPage(const PageUser& user, const ViewContext& view);
// 404 as a page.
HttpResponse pageNotFound(const PageUser& user);
// GET /admin/static/admin.css, which every page links.
HttpResponse stylesheet(const HttpRequest& request);

}  // namespace netcheck::server
