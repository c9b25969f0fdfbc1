/*
 * Expands a colon-separated search path into absolute candidate paths for one program name.
 */
#include "inventory/program_search.h"

namespace netcheck {

std::vector<std::string> programCandidates(std::string_view name, std::string_view searchPath) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  // "<=" lets a trailing empty entry be seen; "/usr/bin::bin:/sbin/" with "netstat" gives
  // "/usr/bin/netstat" and "/sbin/netstat".
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string_view directory = searchPath.substr(start, end - start);
    start = end + 1;
    if (!directory.starts_with('/')) continue;
    std::string candidate(directory);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace netcheck
