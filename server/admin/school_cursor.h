#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/record_store.h"

namespace netcheck::server {

// Where a page of schools ended: the order and the last school's values of
// that order's key, as they were read.
struct SchoolCursor {
  SchoolOrder order = SchoolOrder::kLastSeen;
  SchoolKeyset place;
};

// The `next` of a page of schools, opaque to the client: base64url of a
// small versioned encoding with a check, so that a cut or edited cursor is
// told apart from one this server made.
std::string encodeSchoolCursor(const SchoolCursor& cursor);
// nullopt for anything encodeSchoolCursor did not make.
std::optional<SchoolCursor> decodeSchoolCursor(std::string_view text);

}  // namespace netcheck::server
