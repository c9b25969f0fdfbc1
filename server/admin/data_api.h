#pragma once

#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// The data API, for a caller the router has let in: GET /admin/api/records
// and /admin/api/schools as JSON, GET /admin/export.csv; 405 for other
// methods, 404 for other paths below /admin/api/.
HttpResponse dataApiResponse(RecordStore& store, const HttpRequest& request);

// 401 with WWW-Authenticate, for a caller with neither session nor token.
HttpResponse dataApiUnauthorized();

}  // namespace netcheck::server
