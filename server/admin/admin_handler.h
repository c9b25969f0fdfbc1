#pragma once

#include "admin/auth.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// Answers every path "/admin" and "/admin/...": routes each to the login,
// the pages, the data API or the CSV export. It blocks on the store, so call
// it on a blocking-work thread, never on an I/O thread; password checks go to
// a pool of its own and answer from there. `store` must outlive the handler.
Handler makeAdminHandler(RecordStore& store, AdminSettings settings);

}  // namespace netcheck::server
