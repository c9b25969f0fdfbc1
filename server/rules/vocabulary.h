#pragma once

// The verdicts and carriers every part of the server names: the rules derive
// them, the store counts them, /metrics and the admin pages show them and the
// notifications tell them. Each list is here once; the others take it from here.

#include <algorithm>
#include <iterator>
#include <string_view>

namespace netcheck::server {

// The carriers a line of the carrier table may name, in the table's own order
// (its error messages, the store's count columns and /metrics follow it).
inline constexpr std::string_view kCarriers[] = {"移动", "电信", "联通", "教育网"};

// The label for an address no prefix of the table holds.
inline constexpr std::string_view kUnknownCarrier = "未知";

// The public carrier labels as the operator's filters and chart list them:
// the carriers, then the label of an unknown address.
inline constexpr std::string_view kCarriersAsShown[] = {"电信", "联通", "移动", "教育网",
                                                        kUnknownCarrier};

// Whether `label` is one of kCarriers ("未知" is not).
constexpr bool isKnownCarrier(std::string_view label) {
  return std::find(std::begin(kCarriers), std::end(kCarriers), label) != std::end(kCarriers);
}

// The verdict codes, in the order deriveFields tries them.
inline constexpr std::string_view kVerdicts[] = {"probe_failed", "fake_ip", "unknown", "match",
                                                 "cross_carrier"};

// What a verdict means to a person: its Chinese label, and whether it is one
// the operator must look at (a school whose latest record has it is "bad";
// "unknown" is neither good nor bad).
struct VerdictMeaning {
  std::string_view verdict;
  std::string_view label;
  bool bad;
};

// Every verdict, in the order people see them: the good one, the three bad
// ones, the undecided one.
inline constexpr VerdictMeaning kVerdictsAsShown[] = {
    {"match", "一致", false},       {"cross_carrier", "跨运营商", true},
    {"fake_ip", "虚假地址", true},  {"probe_failed", "探测失败", true},
    {"unknown", "无法判断", false},
};

// The meaning of `verdict`; a code not in the list shows as itself.
constexpr VerdictMeaning verdictMeaning(std::string_view verdict) {
  for (const VerdictMeaning& meaning : kVerdictsAsShown) {
    if (meaning.verdict == verdict) return meaning;
  }
  return {verdict, verdict, false};
}

// Both lists name the same verdicts.
static_assert(std::size(kVerdicts) == std::size(kVerdictsAsShown));
static_assert([] {
  for (std::string_view verdict : kVerdicts) {
    if (verdictMeaning(verdict).label == verdict) return false;
  }
  return true;
}());

}  // namespace netcheck::server
