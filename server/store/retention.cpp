/*
 * Tallies, per school, the old records a retention chunk deletes so the summaries can be lowered
 * by exactly that, and repeats a chunk deletion until one comes back short.
 */
#include "store/retention.h"

namespace netcheck::server {

void RetentionTally::add(std::int64_t id, std::int64_t schoolId, std::string_view verdict,
                         std::string_view publicCarrier, std::string_view dnsCarriersColumn) {
  ids_.push_back(id);
  // operator[] creates a zeroed Gone the first time a school appears.
  Gone& gone = perSchool_[schoolId];
  gone.records += 1;
  Counts one = countsOf(verdict, publicCarrier, decodeCarriers(dnsCarriersColumn));
  for (std::size_t i = 0; i < kCountColumnCount; ++i) gone.counts[i] += one[i];
}

void RetentionTally::addAlike(std::int64_t records, std::int64_t schoolId, std::string_view verdict,
                              std::string_view publicCarrier, std::string_view dnsCarriersColumn) {
  Gone& gone = perSchool_[schoolId];
  gone.records += records;
  Counts one = countsOf(verdict, publicCarrier, decodeCarriers(dnsCarriersColumn));
  // One record's counts are scaled by `records`: 30 alike records each counting 1 in a column add
  // 30 there.
  for (std::size_t i = 0; i < kCountColumnCount; ++i) gone.counts[i] += records * one[i];
}

std::int64_t deleteInChunks(const std::function<std::optional<std::int64_t>()>& deleteChunk) {
  std::int64_t deleted = 0;
  for (;;) {
    std::optional<std::int64_t> chunk = deleteChunk();
    if (!chunk) return deleted;
    deleted += *chunk;
    // A full chunk may leave more old records, so another is tried; a short one means none are
    // left.
    if (*chunk < kRetentionChunk) return deleted;
  }
}

}  // namespace netcheck::server
