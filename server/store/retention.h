#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "store/stored_fields.h"

namespace netcheck::server {

// Old records go in transactions of at most this many, so that retention
// never holds the write lock for long.
inline constexpr int kRetentionChunk = 2000;

// The old records of one chunk: their ids, and per school how many go and
// what they counted, so that the summaries can be lowered by exactly that.
class RetentionTally {
 public:
  struct Gone {
    std::int64_t records = 0;
    Counts counts{};
  };

  // One old record, as its row names it.
  void add(std::int64_t id, std::int64_t schoolId, std::string_view verdict,
           std::string_view publicCarrier, std::string_view dnsCarriersColumn);
  // `records` old records alike, whose ids are not needed (they go as a
  // whole month).
  void addAlike(std::int64_t records, std::int64_t schoolId, std::string_view verdict,
                std::string_view publicCarrier, std::string_view dnsCarriersColumn);

  const std::vector<std::int64_t>& ids() const { return ids_; }
  const std::map<std::int64_t, Gone>& perSchool() const { return perSchool_; }

 private:
  std::vector<std::int64_t> ids_;
  std::map<std::int64_t, Gone> perSchool_;
};

// Deletes chunk after chunk until one comes back short of a full chunk or
// fails (nullopt); the number deleted in all.
std::int64_t deleteInChunks(const std::function<std::optional<std::int64_t>()>& deleteChunk);

}  // namespace netcheck::server
