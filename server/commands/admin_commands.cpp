#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

#include "admin/credentials.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "store/record_store.h"

namespace netcheck::server {
namespace {

constexpr const char* kDefaultDatabase = "sqlite:netcheck-records.db";
constexpr std::size_t kMaxNameBytes = 64;

constexpr const char* kAddAdminHelp =
    "usage: netcheck-server add-admin NAME [--database URL]\n"
    "\n"
    "Reads NAME's password from one line of standard input and stores its\n"
    "argon2id hash; an existing NAME gets the new password.\n"
    "\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db)\n";

constexpr const char* kAddTokenHelp =
    "usage: netcheck-server add-token NAME [--database URL]\n"
    "\n"
    "Prints a new token for the data API (Authorization: Bearer TOKEN) on\n"
    "standard output. It is shown this once; only its hash is stored.\n"
    "\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db)\n";

struct CommandLine {
  std::string name;
  std::string database;
};

// Parses "NAME [--database URL]"; prints help, the version or the error and
// sets `status` when the command is to stop here.
std::optional<CommandLine> parseCommandLine(const char* command, const char* help, int argc,
                                            char** argv, int& status) {
  auto options = parseCommandOptions(command, help, argc, argv, {{"database"}}, status);
  if (!options) return std::nullopt;
  if (options->positionals.size() != 1) {
    status = usageError(command, "give exactly one NAME");
    return std::nullopt;
  }
  CommandLine line{options->positionals[0], options->value("database", kDefaultDatabase)};
  if (line.name.empty() || line.name.size() > kMaxNameBytes) {
    status = usageError(command, "NAME must be 1 to 64 bytes");
    return std::nullopt;
  }
  for (unsigned char c : line.name) {
    if (c < 0x20 || c == 0x7f) {
      status = usageError(command, "NAME must not hold control characters");
      return std::nullopt;
    }
  }
  return line;
}

// One line of standard input, without its line end; echo is off when it is
// a terminal. nullopt at end of input.
std::optional<std::string> readPasswordLine() {
  bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::cerr << "password: " << std::flush;
  } else {
    terminal = false;
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::unique_ptr<RecordStore> openOrSay(const char* command, const std::string& url, int& status) {
  std::string why;
  auto store = openStore(url, why);
  if (!store) status = usageError(command, why);
  return store;
}

}  // namespace

int runAddAdmin(int argc, char** argv) {
  const char* command = "add-admin";
  int status = 0;
  auto line = parseCommandLine(command, kAddAdminHelp, argc, argv, status);
  if (!line) return status;
  if (!initCredentials()) return usageError(command, "libsodium cannot start");
  auto store = openOrSay(command, line->database, status);
  if (!store) return status;
  auto password = readPasswordLine();
  if (!password) return usageError(command, "no password on standard input");
  if (password->empty()) return usageError(command, "the password is empty");
  auto hash = hashPassword(*password);
  std::fill(password->begin(), password->end(), '\0');
  if (!hash) return usageError(command, "not enough memory for the argon2id hash");
  bool stored = store->setAdminPassword(line->name, *hash);
  store->close();
  if (!stored) return usageError(command, "the database did not take the password");
  std::cerr << "netcheck-server: add-admin: password of " << line->name << " stored\n";
  return 0;
}

int runAddToken(int argc, char** argv) {
  const char* command = "add-token";
  int status = 0;
  auto line = parseCommandLine(command, kAddTokenHelp, argc, argv, status);
  if (!line) return status;
  if (!initCredentials()) return usageError(command, "libsodium cannot start");
  auto store = openOrSay(command, line->database, status);
  if (!store) return status;
  NewApiToken token = makeApiToken(line->name);
  bool stored = store->addApiToken(token.id, token.stored);
  store->close();
  if (!stored) return usageError(command, "the database did not take the token");
  std::cout << token.text << "\n";
  return 0;
}

}  // namespace netcheck::server
