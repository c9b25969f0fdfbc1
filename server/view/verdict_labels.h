#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "rules/vocabulary.h"

namespace netcheck::server {

// How a page shows a verdict: its meaning (rules/vocabulary.h) and the CSS
// class of its badge, bar or segment (admin.css).
struct VerdictLabel {
  std::string_view verdict;
  std::string_view label;
  std::string_view cssClass;
  bool bad;
};

// The CSS class of a verdict code; a code not in the vocabulary gets the
// undecided one's.
constexpr std::string_view verdictCssClass(std::string_view verdict) {
  if (verdict == "match") return "v-match";
  if (verdict == "cross_carrier") return "v-cross";
  if (verdict == "fake_ip") return "v-fake";
  if (verdict == "probe_failed") return "v-failed";
  return "v-unknown";
}

// The label of `verdict`; a verdict not in the vocabulary shows as itself.
constexpr VerdictLabel verdictLabel(std::string_view verdict) {
  VerdictMeaning meaning = verdictMeaning(verdict);
  return {meaning.verdict, meaning.label, verdictCssClass(verdict), meaning.bad};
}

// Every verdict's label, in the order people see them.
inline constexpr auto kVerdictLabels = [] {
  std::array<VerdictLabel, std::size(kVerdictsAsShown)> labels{};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    labels[i] = verdictLabel(kVerdictsAsShown[i].verdict);
  }
  return labels;
}();

}  // namespace netcheck::server
