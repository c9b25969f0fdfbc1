/*
 * Finds netstat through the search path and captures its routing table output, with one fixed text
 * for every failure.
 */
#include "inventory/routes.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "inventory/inventory.h"
#include "inventory/program_search.h"
#include "inventory/system_access.h"

namespace netcheck {
namespace {

// The first candidate of the search path that is an executable file.
std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath) {
  // programCandidates yields only absolute directories, so the current folder is never searched;
  // the first executable hit wins.
  for (std::string& candidate : programCandidates(name, searchPath)) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string runRouteCommand(std::string_view searchPath) {
  std::optional<std::string> program = findProgram("netstat", searchPath);
  if (!program) return std::string(kRoutesUnavailable);
  std::optional<std::string> output =
      captureProgramOutput(*program, {"netstat", "-rn", "-f", "inet"});
  if (!output) return std::string(kRoutesUnavailable);
  return *output;
}

std::string getRoutes() {
  const char* searchPath = std::getenv("PATH");
  // An unset PATH reads as empty, which gives no candidates and so kRoutesUnavailable.
  return runRouteCommand(searchPath == nullptr ? "" : searchPath);
}

}  // namespace netcheck
