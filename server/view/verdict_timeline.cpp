/*
 * Draws one stacked bar per day, scaled so the busiest day's total fills kHeight. Each column is
 * kColumnWidth wide with a kBarWidth bar centred in it. Segments stack bottom up in kStackOrder,
 * each as tall as its count over the largest total. A day with no positive count gets a flat rect
 * kEmptyMark high. number() prints coordinates with at most two decimals.
 */
#include "view/verdict_timeline.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "view/verdict_labels.h"

namespace netcheck::server {
namespace {

// These are viewBox units. With preserveAspectRatio none the image stretches to its box, so only
// their proportions matter.
constexpr double kColumnWidth = 8;
constexpr double kBarWidth = 6;
constexpr double kHeight = 60;
constexpr double kEmptyMark = 2;
// From the bottom of a bar up: the verdicts that are not bad as people see
// them (good, undecided), then the bad ones in reverse, so that the most
// telling (跨运营商) is on top, where the eye lands first.
constexpr auto kStackOrder = [] {
  // Each verdict falls into exactly one of the two passes, so next ends at the array's size and no
  // slot is left empty.
  std::array<std::string_view, std::size(kVerdictsAsShown)> order{};
  std::size_t next = 0;
  for (const VerdictMeaning& meaning : kVerdictsAsShown) {
    if (!meaning.bad) order[next++] = meaning.verdict;
  }
  for (auto it = std::rbegin(kVerdictsAsShown); it != std::rend(kVerdictsAsShown); ++it) {
    if (it->bad) order[next++] = it->verdict;
  }
  return order;
}();

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

std::int64_t dayTotal(const TimelineDay& day) {
  std::int64_t total = 0;
  // Negative counts count as zero, matching the <= 0 skip when drawing.
  for (const auto& [verdict, count] : day.verdicts) total += std::max<std::int64_t>(count, 0);
  return total;
}

}  // namespace

std::string drawVerdictTimeline(const std::vector<TimelineDay>& days) {
  // Starting at 1 keeps the height division defined when every day is empty.
  std::int64_t largest = 1;
  for (const TimelineDay& day : days) largest = std::max(largest, dayTotal(day));
  // An empty list still gets one column of width, so the viewBox is not zero wide.
  double width = kColumnWidth * static_cast<double>(std::max<std::size_t>(days.size(), 1));

  std::string svg = "<svg class=\"verdict-timeline\" id=\"verdict-timeline\" "
                    "xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    number(width) + " " + number(kHeight) +
                    "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"近 " +
                    std::to_string(days.size()) + " 天的判定\">\n";
  // This centres each bar in its column: (8 - 6) / 2 = 1, so bars start at x = 1, 9, 17 and so on.
  double x = (kColumnWidth - kBarWidth) / 2;
  for (const TimelineDay& day : days) {
    std::int64_t total = dayTotal(day);
    if (total == 0) {
      svg += "<rect x=\"" + number(x) + "\" y=\"" + number(kHeight - kEmptyMark) +
             "\" width=\"" + number(kBarWidth) + "\" height=\"" + number(kEmptyMark) +
             "\" class=\"t-empty\"><title>" + day.date + "：无记录</title></rect>\n";
      x += kColumnWidth;
      continue;
    }
    double y = kHeight;
    for (std::string_view verdict : kStackOrder) {
      VerdictLabel label = verdictLabel(verdict);
      auto it = day.verdicts.find(std::string(verdict));
      if (it == day.verdicts.end() || it->second <= 0) continue;
      // With a largest total of 40, a count of 10 is 15 high. y falls from 60 as segments are
      // added.
      double height = kHeight * static_cast<double>(it->second) / static_cast<double>(largest);
      y -= height;
      svg += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
             number(kBarWidth) + "\" height=\"" + number(height) + "\" class=\"" +
             std::string(label.cssClass) + "\"><title>" + day.date + " " +
             std::string(label.label) + "：" + std::to_string(it->second) + "</title></rect>\n";
    }
    x += kColumnWidth;
  }
  svg += "</svg>";
  return svg;
}

}  // namespace netcheck::server
