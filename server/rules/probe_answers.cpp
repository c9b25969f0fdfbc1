/*
 * Reads a probe's c4_result. An empty text or the lookup-failed prefix means failure; otherwise
 * the text is split on ", " into answers, each parsed and checked against the benchmarking range.
 */
#include "rules/probe_answers.h"

#include "util/ip_prefix.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kLookupFailed = "解析失败: ";
constexpr std::string_view kAnswerSeparator = ", ";

}  // namespace

bool isFakeAddress(const IPAddress& address) {
  static const IPPrefix kFakeRange{IPAddress::v4({198, 18, 0, 0}), 15};
  return kFakeRange.contains(address);
}

bool probeFailed(std::string_view c4Result) {
  return c4Result.empty() || c4Result.starts_with(kLookupFailed);
}

std::vector<ProbeAnswer> splitProbeAnswers(std::string_view text) {
  std::vector<ProbeAnswer> answers;
  if (probeFailed(text)) return answers;
  while (!text.empty()) {
    std::size_t separator = text.find(kAnswerSeparator);
    std::string_view item = text.substr(0, separator);
    text.remove_prefix(separator == std::string_view::npos ? text.size()
                                                           : separator + kAnswerSeparator.size());
    ProbeAnswer answer;
    std::size_t open = item.rfind(" (");
    if (open != std::string_view::npos && item.ends_with(')')) {
      answer.text = item.substr(0, open);
      answer.label = item.substr(open + 2, item.size() - open - 3);
    } else {
      answer.text = item;
    }
    answer.address = parseIP(answer.text);
    // A text that does not parse as an address is never fake.
    answer.fake = answer.address && isFakeAddress(*answer.address);
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace netcheck::server
