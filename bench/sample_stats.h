#pragma once

#include <vector>

namespace netcheck::bench {

// Order statistics of a set of samples (nearest-rank percentiles).
struct Summary {
  double median = 0;
  double p90 = 0;
  double min = 0;
  double max = 0;
};

// The summary of `samples`; all zero when there are none.
Summary summarize(std::vector<double> samples);

}  // namespace netcheck::bench
