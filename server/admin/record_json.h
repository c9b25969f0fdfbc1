#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/record_store.h"

namespace netcheck::server {

// {"records":[...],"next":ID or null}: every stored and derived field of
// each record; `next` is the `before` value of the following page.
std::string recordsJSON(const std::vector<StoredRecord>& records, std::optional<std::int64_t> next);

// {"schools":[{"id","school","school_key","records","last_seen","verdicts",
// "public_carriers","dns_carriers","latest_verdict","recent_verdicts"}],
// "next":CURSOR or null}: recent_verdicts counts the recent window
// (--recent-days); the schools in `order` while the text is below `maxBytes`
// (the first always); `next` is the `after` of the following page, the
// cursor of the last school written when some were left out or
// `moreFollow`, else null.
std::string schoolsJSON(const std::vector<SchoolSummary>& schools, SchoolOrder order,
                        bool moreFollow, std::size_t maxBytes);

// {"error":"WHY"}.
std::string errorJSON(const std::string& why);

}  // namespace netcheck::server
