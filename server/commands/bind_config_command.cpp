#include <iostream>

#include "commands/commands.h"

namespace netcheck::server {

int runBindConfig(int, char**) {
  std::cerr << "netcheck-server: this command is not built yet\n";
  return 2;
}

}  // namespace netcheck::server
