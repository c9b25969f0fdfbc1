/*
 * Keeps the record counters behind a mutex and prints them as Prometheus series. recordStored
 * feeds the commit latency histogram and the stored count, countVerdict feeds the
 * verdict-by-carrier counters, and recordRefusedByStore feeds the refusal count. text takes the
 * same lock, so one scrape sees all of them at one instant.
 */
#include "api/record_series.h"

#include <cstdio>

namespace netcheck::server {
namespace {

std::string number(double value) {
  char text[64];
  // %.9g prints the bucket bounds without trailing zeros, so 0.0025 is "0.0025" and 10 is "10".
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// The index of `label` in kCarriers, or the last series ("未知") for any other.
std::size_t carrierSeries(std::string_view label) {
  std::size_t i = 0;
  while (i < std::size(kCarriers) && kCarriers[i] != label) ++i;
  return i;
}

}  // namespace

void RecordSeries::recordStored(std::chrono::steady_clock::duration latency) {
  double seconds = std::chrono::duration<double>(latency).count();
  std::lock_guard lock(mutex_);
  ++stored_;
  latencySum_ += seconds;
  // Buckets are cumulative, as Prometheus expects: 0.004 seconds counts in every bucket from 0.005
  // up, and a latency over 10 seconds counts in none but +Inf.
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (seconds <= kLatencyBuckets[i]) ++latencyCounts_[i];
  }
}

void RecordSeries::countVerdict(std::string_view verdict, std::string_view publicCarrier) {
  for (std::size_t v = 0; v < std::size(kVerdicts); ++v) {
    // A verdict outside kVerdicts is not counted and takes no lock.
    if (kVerdicts[v] != verdict) continue;
    std::lock_guard lock(mutex_);
    ++verdicts_[v][carrierSeries(publicCarrier)];
    return;
  }
}

void RecordSeries::recordRefusedByStore() {
  std::lock_guard lock(mutex_);
  ++storeRefusals_;
}

std::string RecordSeries::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  out += "# HELP netcheck_verdicts_total Records committed, by verdict and public carrier.\n";
  out += "# TYPE netcheck_verdicts_total counter\n";
  for (std::size_t v = 0; v < std::size(kVerdicts); ++v) {
    for (std::size_t c = 0; c < kCarrierSeries; ++c) {
      std::string_view carrier = c < std::size(kCarriers) ? kCarriers[c] : kUnknownCarrier;
      out += "netcheck_verdicts_total{verdict=\"" + std::string(kVerdicts[v]) +
             "\",public_carrier=\"" + std::string(carrier) + "\"} " +
             std::to_string(verdicts_[v][c]) + "\n";
    }
  }
  out += "# HELP netcheck_records_stored_total Records committed to the store.\n";
  out += "# TYPE netcheck_records_stored_total counter\n";
  out += "netcheck_records_stored_total " + std::to_string(stored_) + "\n";
  out += "# HELP netcheck_store_refusals_total Records the store could not take.\n";
  out += "# TYPE netcheck_store_refusals_total counter\n";
  out += "netcheck_store_refusals_total " + std::to_string(storeRefusals_) + "\n";
  out +=
      "# HELP netcheck_store_commit_seconds Time from handing a record to the store to its "
      "commit.\n";
  out += "# TYPE netcheck_store_commit_seconds histogram\n";
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    out += "netcheck_store_commit_seconds_bucket{le=\"" + number(kLatencyBuckets[i]) + "\"} " +
           std::to_string(latencyCounts_[i]) + "\n";
  }
  // The +Inf bucket and the count are both the stored total, since every stored record has a
  // latency.
  out += "netcheck_store_commit_seconds_bucket{le=\"+Inf\"} " + std::to_string(stored_) + "\n";
  out += "netcheck_store_commit_seconds_sum " + number(latencySum_) + "\n";
  out += "netcheck_store_commit_seconds_count " + std::to_string(stored_) + "\n";
  return out;
}

}  // namespace netcheck::server
