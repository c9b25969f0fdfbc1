#pragma once

#include "admin/pages.h"
#include "admin/view_context.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// The names typed at the console that match no registered school, for
// administrators of the whole province.

// GET /admin/names: each unregistered name with its records, last report
// and the registered schools it resembles; below, the names assigned here.
HttpResponse namesPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                       const ViewContext& view);
// POST /admin/names/assign (csrf, name, and school or code): the name
// becomes an alias of that school, its records go there.
HttpResponse assignNamePost(RecordStore& store, const HttpRequest& request, const PageUser& user);
// POST /admin/names/undo (csrf, alias): the assignment taken back.
HttpResponse undoNamePost(RecordStore& store, const HttpRequest& request, const PageUser& user);

}  // namespace netcheck::server
