#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "rules/vocabulary.h"

namespace netcheck::server {

// The /metrics series of the submitted records: those committed, with the
// time from handing each to the store to its commit; those the store could
// not take; and the committed ones by verdict and public carrier, every pair
// from the start at 0 (a carrier outside the vocabulary counted as "未知"),
// so that a rate or a share never begins from a missing series and the
// series stay few. Registered with the transport's Metrics as a source, as
// the store's gauges are. Every method may be called from any thread.
class RecordSeries {
 public:
  // A record the store committed, `latency` after it was handed over, with
  // its verdict and public carrier.
  void recordStored(std::chrono::steady_clock::duration latency);
  void countVerdict(std::string_view verdict, std::string_view publicCarrier);
  // A record the store could not take.
  void recordRefusedByStore();

  // The lines, in the Prometheus text format.
  std::string text() const;

 private:
  static constexpr std::array<double, 12> kLatencyBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
  // The public carriers the series are labelled with: the vocabulary's, then "未知".
  static constexpr std::size_t kCarrierSeries = std::size(kCarriers) + 1;

  mutable std::mutex mutex_;
  std::array<std::uint64_t, kLatencyBuckets.size()> latencyCounts_{};
  std::uint64_t stored_ = 0;
  double latencySum_ = 0;
  std::uint64_t storeRefusals_ = 0;
  // By verdict (kVerdicts' order) and public carrier (kCarriers' order, then "未知").
  std::array<std::array<std::uint64_t, kCarrierSeries>, std::size(kVerdicts)> verdicts_{};
};

}  // namespace netcheck::server
