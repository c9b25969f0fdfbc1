/*
 * Parses a single-range HTTP Range header against a body's size into a RangeAnswer: whole, one
 * part, or unsatisfiable. Every ignorable or malformed form falls back to the whole body, while a
 * well-formed range starting past the end, or an empty suffix, is unsatisfiable.
 */
#include "downloads/byte_range.h"

#include <charconv>

namespace netcheck::server {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A leading sign, trailing text or a value beyond 64 bits all fail, so "5x" is rejected rather
  // than read as 5.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RangeAnswer parseRange(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view value = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return whole;
  value = trim(value.substr(kUnit.size()));
  if (value.find(',') != std::string_view::npos) return whole;
  std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view from = trim(value.substr(0, dash));
  std::string_view to = trim(value.substr(dash + 1));
  RangeAnswer answer;
  answer.kind = RangeAnswer::Kind::kPart;
  if (from.empty()) {
    // The last N bytes.
    auto suffix = number(to);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::kUnsatisfiable, {}};
    // Suffix form on a 1000-byte body: -200 gives 800-999, -5000 gives 0-999, and -0 cannot be
    // satisfied.
    answer.range.first = *suffix >= size ? 0 : size - *suffix;
    answer.range.last = size - 1;
    return answer;
  }
  auto first = number(from);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!to.empty()) {
    last = number(to);
    if (!last || *last < *first) return whole;
  }
  // On 1000 bytes: 500- gives 500-999, 500-2000 is cut to 500-999, 1000- cannot be satisfied, and
  // 5-3 is answered whole.
  if (*first >= size) return {RangeAnswer::Kind::kUnsatisfiable, {}};
  answer.range.first = *first;
  answer.range.last = last && *last < size ? *last : size - 1;
  return answer;
}

}  // namespace netcheck::server
