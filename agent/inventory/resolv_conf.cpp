/*
 * Pulls nameserver addresses out of a resolver configuration one line at a time, keeping, in file
 * order, each address that nameserverOf accepts.
 */
#include "inventory/resolv_conf.h"

#include "common/ip_address.h"
#include "common/white_space.h"

namespace netcheck {
namespace {

// A tab right after "nameserver" does not match; spaces beyond the first are trimmed away below.
constexpr std::string_view kNameserverPrefix = "nameserver ";

// The address text of one line, or empty when the line names no nameserver.
std::string_view nameserverOf(std::string_view line) {
  std::string_view trimmed = trimWhiteSpace(line);
  if (!trimmed.starts_with(kNameserverPrefix)) return {};
  std::string_view address = trimWhiteSpace(trimmed.substr(kNameserverPrefix.size()));
  if (!parseIP(address)) return {};
  return address;
}

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view content) {
  std::vector<std::string> nameservers;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view address = nameserverOf(content.substr(start, end - start));
    // The view points into content, so it is copied into a string here.
    if (!address.empty()) nameservers.emplace_back(address);
    start = end + 1;
  }
  return nameservers;
}

}  // namespace netcheck
