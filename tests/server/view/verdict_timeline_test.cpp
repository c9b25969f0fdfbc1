#include "view/verdict_timeline.h"

#include <gtest/gtest.h>


namespace netcheck::testing {
namespace {

using server::TimelineDay;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(VerdictTimelineTest, OneColumnPerDayBadOnTop) {
  std::vector<TimelineDay> days(90);
  for (int i = 0; i < 90; ++i) days[i].date = "d" + std::to_string(i);
  days[10].verdicts = {{"match", 1}, {"cross_carrier", 3}};
  days[89].verdicts = {{"fake_ip", 2}};
  std::string svg = server::drawVerdictTimeline(days);

  EXPECT_TRUE(svg.starts_with("<svg class=\"verdict-timeline\""));
  EXPECT_NE(svg.find("viewBox=\"0 0 720 60\""), std::string::npos);
  EXPECT_EQ(count(svg, "class=\"t-empty\""), 88u);
  // Day 10 has the largest total (4): its bar is the full height, the bad part on top.
  EXPECT_NE(svg.find("<rect x=\"81\" y=\"45\" width=\"6\" height=\"15\" class=\"v-match\">"
                     "<title>d10 一致：1</title></rect>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<rect x=\"81\" y=\"0\" width=\"6\" height=\"45\" class=\"v-cross\">"
                     "<title>d10 跨运营商：3</title></rect>"),
            std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"713\" y=\"30\" width=\"6\" height=\"30\" class=\"v-fake\">"),
            std::string::npos);
  // No text drawn in the picture (it would shrink on a phone) and no style.
  EXPECT_EQ(svg.find("<text"), std::string::npos);
  EXPECT_EQ(svg.find("style"), std::string::npos);
}

TEST(VerdictTimelineTest, EmptyHistoryIsAllMarks) {
  std::vector<TimelineDay> days(3);
  std::string svg = server::drawVerdictTimeline(days);
  EXPECT_EQ(count(svg, "class=\"t-empty\""), 3u);
  EXPECT_EQ(count(svg, "<rect"), 3u);
}

}  // namespace
}  // namespace netcheck::testing
