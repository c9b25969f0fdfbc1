#include "inventory/routes.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "inventory/inventory.h"
#include "inventory/system_access.h"

namespace netcheck {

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
  return runRouteCommand(searchPath == nullptr ? "" : searchPath);
}

}  // namespace netcheck
