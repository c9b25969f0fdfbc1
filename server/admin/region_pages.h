#pragma once

#include "admin/pages.h"
#include "admin/view_context.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// The coverage of the official list, for a signed-in operator, inside the
// operator's scope.

// GET /admin/regions[?city=]: the region table, per city, or per district
// of the chosen city (an account scoped to a city sees its districts).
HttpResponse regionsPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                         const ViewContext& view);
// GET /admin/never-seen[?city=&district=&after=]: the schools of the list
// that never ran the check, by code, a page at a time.
HttpResponse neverSeenPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                           const ViewContext& view);

}  // namespace netcheck::server
