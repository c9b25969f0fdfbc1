#pragma once

#include "admin/view_context.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// The data API, for a caller the router has let in: GET /admin/api/records
// and /admin/api/schools as JSON, GET /admin/export.csv (with the
// overview's filters and a from/to date range in the view's time zone);
// 405 for other methods, 404 for other paths below /admin/api/.
HttpResponse dataApiResponse(RecordStore& store, const HttpRequest& request,
                             const ViewContext& view);

// 401 with WWW-Authenticate, for a caller with neither session nor token.
HttpResponse dataApiUnauthorized();

}  // namespace netcheck::server
