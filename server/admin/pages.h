#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/record_store.h"

namespace netcheck::server {

// Who is signed in, for the page header and its logout form; an empty name
// means nobody.
struct PageUser {
  std::string name;
  std::string csrfToken;
};

// Whole HTML pages. Every value is HTML-escaped by the templates.
std::string renderLoginPage(const std::string& csrfToken, const std::string& error,
                            const std::string& userName);
std::string renderOverviewPage(const PageUser& user, const std::vector<SchoolSummary>& schools,
                               const SchoolQuery& filters);
std::string renderSchoolPage(const PageUser& user, const SchoolSummary& school,
                             const std::vector<StoredRecord>& records,
                             std::optional<std::int64_t> nextBefore);
std::string renderRecordPage(const PageUser& user, const StoredRecord& record);
std::string renderErrorPage(const PageUser& user, const std::string& title,
                            const std::string& message);

// Percent-encodes `text` for a query value.
std::string encodeQueryValue(const std::string& text);

}  // namespace netcheck::server
