/*
 * Dispatches the first argument to a command's run function and handles help and version itself.
 * Each command gets the arguments after its name, with argc and argv shifted past the program and
 * the command. A missing or unknown command prints the usage to standard error and exits with 2,
 * while help and version print to standard output and exit with 0.
 */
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
    "  remove-admin remove an administrator and end their sessions\n"
    "  list-admins  list the administrators\n"
    "  add-token    print a new API token for the data API\n"
    "  list-tokens  list the API tokens (never their secrets)\n"
    "  revoke-token delete an API token\n"
    "  bind-config  write BIND9 views for the probe domain from the carrier table\n"
    "  recount-totals rebuild the overview's totals from the schools\n"
    "  explain      print PostgreSQL's plans of the overview's statements\n"
    "\n"
    "netcheck-server COMMAND --help describes a command's options.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace netcheck::server;
  // With no command, the usage goes to standard error with status 2, the same as an unknown
  // command, so only an explicit request for help succeeds.
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const char* command = argv[1];
  // Help is recognized only as the first argument; "serve --help" falls through to runServe, which
  // describes its own options.
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "help") == 0) {
    std::cout << kUsage;
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    // NETCHECK_VERSION must expand to a string literal, because it is joined to its neighbours by
    // literal concatenation at compile time.
    std::cout << "netcheck-server " NETCHECK_VERSION "\n";
    return 0;
  }
  // The shifted argv keeps its terminating null, so "netcheck-server serve --port 80" calls
  // runServe(2, {"--port", "80"}).
  if (std::strcmp(command, "serve") == 0) return runServe(argc - 2, argv + 2);
  if (std::strcmp(command, "add-admin") == 0) return runAddAdmin(argc - 2, argv + 2);
  if (std::strcmp(command, "add-token") == 0) return runAddToken(argc - 2, argv + 2);
  if (std::strcmp(command, "list-admins") == 0) return runListAdmins(argc - 2, argv + 2);
  if (std::strcmp(command, "remove-admin") == 0) return runRemoveAdmin(argc - 2, argv + 2);
  if (std::strcmp(command, "list-tokens") == 0) return runListTokens(argc - 2, argv + 2);
  if (std::strcmp(command, "revoke-token") == 0) return runRevokeToken(argc - 2, argv + 2);
  if (std::strcmp(command, "bind-config") == 0) return runBindConfig(argc - 2, argv + 2);
  if (std::strcmp(command, "recount-totals") == 0) return runRecountTotals(argc - 2, argv + 2);
  if (std::strcmp(command, "explain") == 0) return runExplain(argc - 2, argv + 2);
  std::cerr << "netcheck-server: unknown command " << command << "\n" << kUsage;
  return 2;
}
