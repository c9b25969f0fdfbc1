#pragma once

#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

// GET /admin/never-seen.csv: the schools of the current list inside `scope`
// and `region` that never ran the check, by code, as 学校代码, 学校名称, 地市,
// 区县 (the list's own columns, so that it can be sent back to the schools'
// contacts as it is), read a page at a time while it is sent.
HttpResponse neverSeenCsvResponse(RecordStore& store, RegionScope scope, RegionScope region);

}  // namespace netcheck::server
