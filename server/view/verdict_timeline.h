#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace netcheck::server {

inline constexpr int kTimelineDays = 90;

// One local day of a school's records, by verdict.
struct TimelineDay {
  std::string date;  // "2026-12-17"
  std::map<std::string, std::int64_t> verdicts;
};

// The days as an SVG of stacked bars, one column per day, oldest on the
// left; a day without records shows as a thin grey mark. The SVG holds no
// text (each bar has a <title> for the pointer); its colours come from the
// verdict classes of the style sheet, so it needs no inline style.
std::string drawVerdictTimeline(const std::vector<TimelineDay>& days);

}  // namespace netcheck::server
