#pragma once

#include "admin/view_context.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// The data API, for a caller the router has let in: GET /admin/api/records
// and /admin/api/schools as JSON, GET /admin/export.csv (with the
// overview's filters and a from/to date range in the view's time zone);
// GET /admin/never-seen.csv; 405 for other methods, 404 for other paths
// below /admin/api/. Every answer holds only what `scope` (the token's or
// the administrator's) sees: a school outside it is answered as one that
// does not exist.
HttpResponse dataApiResponse(RecordStore& store, const HttpRequest& request,
                             const ViewContext& view, const RegionScope& scope);

// 401 with WWW-Authenticate, for a caller with neither session nor token.
HttpResponse dataApiUnauthorized();

}  // namespace netcheck::server
