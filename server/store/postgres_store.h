#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "store/record_store.h"

namespace netcheck::server {

// The shared store: a PostgreSQL database that several instances use at
// once. One writer connection commits in groups; reads use a small pool.
std::unique_ptr<RecordStore> openPostgresStore(const std::string& url, const StoreOptions& options,
                                               std::string& why);

// Writes the plans of the overview's statements, as a reader runs them on
// this database (EXPLAIN ANALYZE, with buffers): each order of the schools
// with each filter, at page 1, page 500 and the last page of `pageSize`
// schools, the totals, and a school's records and history. False and
// `why` when the database cannot be read.
bool explainOverview(const std::string& url, int pageSize, std::ostream& out, std::string& why);

}  // namespace netcheck::server
