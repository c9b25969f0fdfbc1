#pragma once

#include <string>
#include <string_view>

namespace netcheck::server {

// The SQL both writers match a submission's school key with: the key of
// the registered school it is an alias of, else the key itself (a
// registered name's own key is already its school's). Matching reads the
// database inside the batch's transaction, so every instance matches
// alike the moment an alias is committed.
inline std::string matchedKeySql(std::string_view param) {
  std::string p(param);
  return "coalesce((SELECT s.school_key FROM school_aliases a JOIN schools s ON s.id = a.school_id"
         " WHERE a.alias_key = " +
         p + "), " + p + ")";
}

// The upsert's SET item for the spelling: a registered school keeps its
// official name, an unregistered one shows the latest spelling typed.
inline constexpr std::string_view kSpellingUpdate =
    "school = CASE WHEN schools.listed IS NULL THEN excluded.school ELSE schools.school END";

// PostgreSQL: the advisory lock every batch holds shared, and a change of
// aliases or registered names holds exclusive, so that no batch matches
// against a list that is being changed (any fixed number).
inline constexpr std::string_view kRegistryLockKey = "7406153620521";

}  // namespace netcheck::server
