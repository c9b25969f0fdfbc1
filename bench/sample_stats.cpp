/*
 * Computes the median, nearest-rank 90th percentile, minimum and maximum from a sorted copy of the
 * samples.
 */
#include "sample_stats.h"

#include <algorithm>
#include <cmath>

namespace netcheck::bench {

Summary summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  // With 40 samples the rank is 36, so p90 is the 36th smallest.
  auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  s.p90 = samples[std::max<std::size_t>(rank, 1) - 1];
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

}  // namespace netcheck::bench
