#pragma once

#include <string_view>

namespace netcheck::server {

// How a verdict is shown: its Chinese label, its CSS class, and whether it
// is one the operator must look at.
struct VerdictLabel {
  std::string_view verdict;
  std::string_view label;
  std::string_view cssClass;
  bool bad;
};

inline constexpr VerdictLabel kVerdictLabels[] = {
    {"match", "一致", "v-match", false},         {"cross_carrier", "跨运营商", "v-cross", true},
    {"fake_ip", "虚假地址", "v-fake", true},     {"probe_failed", "探测失败", "v-failed", true},
    {"unknown", "无法判断", "v-unknown", false},
};

// The label of `verdict`; a verdict not in the table shows as itself.
inline VerdictLabel verdictLabel(std::string_view verdict) {
  for (const auto& label : kVerdictLabels) {
    if (label.verdict == verdict) return label;
  }
  return {verdict, verdict, "v-unknown", false};
}

// The carriers of the carrier table, then the label of an address it lacks.
inline constexpr std::string_view kCarrierNames[] = {"电信", "联通", "移动", "教育网", "未知"};

}  // namespace netcheck::server
