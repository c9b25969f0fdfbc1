#include <cstring>
#include <iostream>

#include "commands/commands.h"

namespace {

constexpr const char* kUsage =
    "usage: netcheck-server COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  serve        run the report server until SIGTERM or SIGINT\n"
    "  add-admin    set an administrator's password (one line on standard input)\n"
    "  add-token    print a new API token for the data API\n"
    "  bind-config  write BIND9 views for the probe domain from the carrier table\n"
    "\n"
    "netcheck-server COMMAND --help describes a command's options.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace netcheck::server;
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "help") == 0) {
    std::cout << kUsage;
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::cout << "netcheck-server " NETCHECK_VERSION "\n";
    return 0;
  }
  if (std::strcmp(command, "serve") == 0) return runServe(argc - 2, argv + 2);
  if (std::strcmp(command, "add-admin") == 0) return runAddAdmin(argc - 2, argv + 2);
  if (std::strcmp(command, "add-token") == 0) return runAddToken(argc - 2, argv + 2);
  if (std::strcmp(command, "bind-config") == 0) return runBindConfig(argc - 2, argv + 2);
  std::cerr << "netcheck-server: unknown command " << command << "\n" << kUsage;
  return 2;
}
