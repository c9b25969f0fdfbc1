#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/record_store.h"

namespace netcheck::server {

// A stacked bar per carrier: the records of the schools whose egress is
// mostly through that carrier, split by verdict. Geometry is in the SVG's
// own units (kChartWidth wide).
struct ChartSegment {
  std::string verdict;
  std::int64_t count = 0;
  double x = 0;
  double width = 0;
};

struct ChartRow {
  std::string carrier;
  std::int64_t total = 0;
  double y = 0;
  std::vector<ChartSegment> segments;
};

struct VerdictChart {
  std::vector<ChartRow> rows;
  double height = 0;
};

inline constexpr double kChartWidth = 640;
inline constexpr double kChartBarLeft = 72;
inline constexpr double kChartBarWidth = 480;
inline constexpr double kChartRowTop = 40;
inline constexpr double kChartRowHeight = 30;
inline constexpr double kChartBarHeight = 20;

// Lays out the chart of the records by verdict per carrier (a school counts
// for its most frequent public carrier, as SchoolTotals gives them).
VerdictChart chartVerdictsByCarrier(
    const std::map<std::string, std::map<std::string, std::int64_t>>& verdictsByCarrier);

}  // namespace netcheck::server
