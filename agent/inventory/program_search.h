#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// The paths "dir/name" to try, in order, for the absolute directories of the
// colon-separated `searchPath`; relative entries ("", ".", "bin") give none.
std::vector<std::string> programCandidates(std::string_view name, std::string_view searchPath);

}  // namespace netcheck
