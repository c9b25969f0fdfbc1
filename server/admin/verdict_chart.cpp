/*
 * Builds the layout of the per-carrier stacked verdict bar chart. Each carrier's row gets segments
 * in kVerdictLabels order, then any verdict outside that table in name order, dropping counts of
 * zero or less; rows left empty are dropped. Rows are ordered by carrierRank, then bar widths are
 * scaled so the row with the largest total fills kChartBarWidth.
 */
#include "admin/verdict_chart.h"

#include <algorithm>
#include <map>

#include "view/verdict_labels.h"

namespace netcheck::server {
namespace {

// Known carriers in their usual order, then any other label by name.
int carrierRank(const std::string& carrier) {
  // A name missing from kCarriersAsShown gets its size as rank, so all such carriers tie and the
  // stable sort leaves them in the map's name order.
  int rank = 0;
  for (auto name : kCarriersAsShown) {
    if (name == carrier) return rank;
    ++rank;
  }
  return rank;
}

}  // namespace

VerdictChart chartVerdictsByCarrier(
    const std::map<std::string, std::map<std::string, std::int64_t>>& verdictsByCarrier) {
  VerdictChart chart;
  for (const auto& [carrier, perVerdict] : verdictsByCarrier) {
    ChartRow row;
    row.carrier = carrier;
    for (const auto& label : kVerdictLabels) {
      auto it = perVerdict.find(std::string(label.verdict));
      if (it == perVerdict.end() || it->second <= 0) continue;
      row.segments.push_back({std::string(label.verdict), it->second, 0, 0});
      row.total += it->second;
    }
    for (const auto& [verdict, count] : perVerdict) {
      bool known = std::any_of(std::begin(kVerdictLabels), std::end(kVerdictLabels),
                               [&](const VerdictLabel& l) { return l.verdict == verdict; });
      if (known || count <= 0) continue;
      row.segments.push_back({verdict, count, 0, 0});
      row.total += count;
    }
    if (row.total > 0) chart.rows.push_back(std::move(row));
  }
  std::stable_sort(chart.rows.begin(), chart.rows.end(), [](const ChartRow& a, const ChartRow& b) {
    return carrierRank(a.carrier) < carrierRank(b.carrier);
  });

  // Every segment is sized against the largest row total: with largest 200, a 50-record segment
  // gets 480 * 50 / 200 = 120 units.
  std::int64_t largest = 0;
  for (const auto& row : chart.rows) largest = std::max(largest, row.total);
  double y = kChartRowTop;
  for (auto& row : chart.rows) {
    row.y = y;
    double x = kChartBarLeft;
    for (auto& segment : row.segments) {
      segment.x = x;
      segment.width =
          kChartBarWidth * static_cast<double>(segment.count) / static_cast<double>(largest);
      x += segment.width;
    }
    y += kChartRowHeight;
  }
  // The extra 10 units leave space below the last row.
  chart.height = y + 10;
  return chart;
}

}  // namespace netcheck::server
