/*
 * Runs the command-line tools that manage administrators, API tokens and the overview's totals in
 * the database a server uses. Every command follows one order: parse the arguments, open the
 * store, read or change it, close it, then report. A missing SQLite file is refused unless
 * --create is given. Data goes to standard output, and messages go to standard error. Every
 * refusal goes through usageError, whose value becomes the command's exit status, and 0 means
 * success.
 */
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "admin/credentials.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "store/record_store.h"

namespace netcheck::server {
namespace {

// Used whenever --database is not given, so the commands and a server started with the same
// default share one file.
constexpr const char* kDefaultDatabase = "sqlite:netcheck-records.db";
// A limit in bytes, not characters: a name of 22 three-byte UTF-8 characters (66 bytes) is
// refused.
constexpr std::size_t kMaxNameBytes = 64;

constexpr const char* kAddAdminHelp =
    "usage: netcheck-server add-admin NAME [--scope REGION] [--replace] [--database URL]\n"
    "                                     [--create]\n"
    "\n"
    "Reads NAME's password (at least 10 characters) from one line of standard\n"
    "input and stores its argon2id hash.\n"
    "\n"
    "  --scope REGION  NAME sees only the registered schools of a city (\"杭州市\") or\n"
    "                  of a district of one (\"杭州市/西湖区\"), as the imported list\n"
    "                  names them; \"全省\" or no --scope: the whole province\n"
    "  --replace       give an existing NAME the new password (and the new --scope;\n"
    "                  without it NAME keeps what it sees)\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                  a SQLite file must exist (serve makes it)\n"
    "  --create        make the SQLite file when it does not exist\n";

constexpr const char* kAddTokenHelp =
    "usage: netcheck-server add-token NAME [--scope REGION] [--database URL] [--create]\n"
    "\n"
    "Prints a new token for the data API (Authorization: Bearer TOKEN) on\n"
    "standard output. It is shown this once; only its hash is stored. NAME\n"
    "must not be another token's.\n"
    "\n"
    "  --scope REGION  the token reads only the registered schools of a city\n"
    "                  (\"杭州市\") or district (\"杭州市/西湖区\"); without it the\n"
    "                  whole province\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                  a SQLite file must exist (serve makes it)\n"
    "  --create        make the SQLite file when it does not exist\n";

constexpr const char* kListAdminsHelp =
    "usage: netcheck-server list-admins [--database URL]\n"
    "\n"
    "Prints each administrator's name, number of open sessions and scope (the\n"
    "region they see, \"全省\" for the whole province), one a line\n"
    "(tab-separated, after a header line).\n"
    "\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                  a SQLite file must exist (serve makes it)\n";

constexpr const char* kRecountTotalsHelp =
    "usage: netcheck-server recount-totals [--database URL]\n"
    "\n"
    "Rebuilds the overview's totals from the schools, in one transaction that\n"
    "holds the servers' writes back meanwhile. Run it once on a database whose\n"
    "totals were added while servers of an older build kept writing (a rolling\n"
    "upgrade), or whenever the overview's totals disagree with its list.\n"
    "\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                  a SQLite file must exist (serve makes it)\n";

constexpr const char* kRemoveAdminHelp =
    "usage: netcheck-server remove-admin NAME [--database URL]\n"
    "\n"
    "Removes the administrator NAME and ends every session of theirs at once,\n"
    "on every server sharing the database.\n"
    "\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                  a SQLite file must exist (serve makes it)\n";

constexpr const char* kListTokensHelp =
    "usage: netcheck-server list-tokens [--database URL]\n"
    "\n"
    "Prints each API token's id, name, creation time, last use (RFC 3339\n"
    "UTC, \"never\" when unused) and scope (\"全省\" for the whole province),\n"
    "one a line (tab-separated, after a header line). The secrets are not\n"
    "stored and never shown.\n"
    "\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                  a SQLite file must exist (serve makes it)\n";

constexpr const char* kRevokeTokenHelp =
    "usage: netcheck-server revoke-token ID [--database URL]\n"
    "\n"
    "Deletes the API token whose id (the part before the dot, as list-tokens\n"
    "shows it) is ID; requests with it are refused from then on.\n"
    "\n"
    "  --database URL  sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                  a SQLite file must exist (serve makes it)\n";

// Counted in characters by characterCount, so a password of multibyte characters is not favoured
// over ASCII or held against it.
constexpr std::size_t kMinPasswordCharacters = 10;

// The parsed command line. In revoke-token, name holds the token id.
struct CommandLine {
  std::string name;
  std::string database;
  bool create = false;   // --create
  bool replace = false;  // --replace
  std::optional<std::string> scope;  // --scope
};

// Parses "NAME [--database URL]" and the flags in `flags`; prints help, the
// version or the error and sets `status` when the command is to stop here.
std::optional<CommandLine> parseCommandLine(const char* command, const char* help, int argc,
                                            char** argv, int& status,
                                            const std::vector<std::string>& flags = {}) {
  // The value flag "scope" and the standalone flags each command allows are added after
  // "database".
  std::vector<OptionRule> rules{{"database"}};
  // "scope" takes a value; the other flags stand alone.
  for (const std::string& flag : flags) rules.push_back({flag, flag == "scope"});
  // Handles help, the version and unknown options itself, setting status whenever it returns
  // nothing.
  auto options = parseCommandOptions(command, help, argc, argv, rules, status);
  if (!options) return std::nullopt;
  if (options->positionals.size() != 1) {
    status = usageError(command, "give exactly one NAME");
    return std::nullopt;
  }
  // A missing --database falls back to kDefaultDatabase. scope stays nullopt unless --scope is
  // given, and add-admin relies on that to tell "keep the old scope" from "whole province".
  CommandLine line{options->positionals[0], options->value("database", kDefaultDatabase),
                   options->has("create"), options->has("replace"), std::nullopt};
  if (options->has("scope")) line.scope = options->value("scope");
  if (line.name.empty() || line.name.size() > kMaxNameBytes) {
    status = usageError(command, "NAME must be 1 to 64 bytes");
    return std::nullopt;
  }
  // Control bytes would break the tab-separated output of list-admins and list-tokens and the
  // one-line messages.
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
  // If tcgetattr fails, the input is treated as no terminal, so the zeroed `saved` is never
  // written back.
  bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The prompt goes to standard error, which keeps standard output free for data.
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::cerr << "password: " << std::flush;
  } else {
    terminal = false;
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    // The saved settings are restored whether or not a line was read, so end of input does not
    // leave echo off.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Echo was off, so the user's Enter printed nothing; this ends the prompt's line.
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  // Input piped from a file with CRLF line ends would otherwise keep the carriage return in the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Opens the database the server uses. A SQLite file that is not there is
// refused unless `create`: an account stored in a new file would be read by
// no server.
std::unique_ptr<RecordStore> openOrSay(const char* command, const std::string& url, bool create,
                                       int& status) {
  // Only SQLite URLs can be checked on disk here; other URLs go straight to openStore.
  constexpr std::string_view kSqlite = "sqlite:";
  if (!create && url.starts_with(kSqlite)) {
    std::string path = url.substr(kSqlite.size());
    std::error_code error;
    // exists() returns false when it cannot check, so a path it cannot reach is refused like a
    // missing one. An empty path is left for openStore to judge.
    if (!path.empty() && !std::filesystem::exists(path, error)) {
      status = usageError(command, "no database file " + path +
                                       " (serve makes it; --create makes an empty one)");
      return nullptr;
    }
  }
  StoreOptions options;
  options.createMissing = create;
  std::string why;
  auto store = openStore(url, options, why);
  // The returned pointer is null in this case, and callers return `status` at once.
  if (!store) status = usageError(command, why);
  return store;
}

// Characters of UTF-8 text (bytes that do not continue one).
std::size_t characterCount(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "ab" gives 2, and two
  // three-byte characters give 2, not 6.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Parses "[--database URL]" alone.
std::optional<std::string> parseDatabaseOnly(const char* command, const char* help, int argc,
                                             char** argv, int& status) {
  auto options = parseCommandOptions(command, help, argc, argv, {{"database"}}, status);
  if (!options) return std::nullopt;
  // The list commands and recount-totals take options only, so any positional argument is refused.
  if (!options->positionals.empty()) {
    status = usageError(command, "takes no NAME");
    return std::nullopt;
  }
  return options->value("database", kDefaultDatabase);
}

// "2026-12-17T05:33:01Z".
std::string utcText(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  // The 32-byte buffer holds the 20-character result with room for a longer year.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A stored name printed on one line: control characters shown as '?'.
std::string printable(std::string text) {
  // Replaces only bytes below 0x20 and 0x7f. Bytes of 0x80 and above are kept, so UTF-8 names
  // print as they are.
  for (char& c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

// The --scope of an account, checked against the imported list of schools:
// nullopt when it was not given, and with `status` set when it is refused.
// With no list imported yet it is taken with a warning, so that accounts can
// be made before the list; the account sees nothing until the list has the
// region.
std::optional<RegionScope> checkedScope(const char* command, RecordStore& store,
                                        const std::optional<std::string>& text, int& status) {
  // nullopt with `status` untouched means "not given". Callers therefore test `status`, not the
  // result, to see a refusal.
  if (!text) return std::nullopt;
  // This label and a parsed scope that is the whole province both mean every school, and they skip
  // the check against the list.
  if (*text == "全省") return RegionScope{};
  std::string why;
  auto scope = parseScope(*text, why);
  if (!scope) {
    status = usageError(command, "--scope " + printable(*text) + ": " + why);
    return std::nullopt;
  }
  if (scope->wholeProvince()) return scope;
  auto regions = store.regions({});
  // A failed read is a refusal, unlike an empty list, which gives only a warning.
  if (!regions) {
    status = usageError(command, "the database did not answer");
    return std::nullopt;
  }
  if (regions->empty()) {
    std::cerr << "netcheck-server: " << command << ": warning: no list of schools is imported"
              << " yet; " << scopeText(*scope) << " sees nothing until the list names it\n";
    return scope;
  }
  // A city scope matches any region of that city. A district scope must match both the city and
  // the district.
  bool known = std::any_of(regions->begin(), regions->end(), [&](const RegionScope& region) {
    return region.city == scope->city && (!scope->district || region.district == scope->district);
  });
  if (!known) {
    status = usageError(command, "--scope " + printable(scopeText(*scope)) +
                                     ": the imported list has no such " +
                                     (scope->district ? "district of that city" : "city") +
                                     "; schools export shows the list's names");
    return std::nullopt;
  }
  return scope;
}

}  // namespace

int runAddAdmin(int argc, char** argv) {
  const char* command = "add-admin";
  int status = 0;
  auto line =
      parseCommandLine(command, kAddAdminHelp, argc, argv, status, {"create", "replace", "scope"});
  if (!line) return status;
  // The password hash needs libsodium started, so it is started before the store is opened.
  if (!initCredentials()) return usageError(command, "libsodium cannot start");
  auto store = openOrSay(command, line->database, line->create, status);
  if (!store) return status;
  auto scope = checkedScope(command, *store, line->scope, status);
  // A refused scope also returns nullopt, so `status` is what tells it apart from no --scope.
  if (status != 0) return status;
  // Existence is checked before the password is read, so the operator is not asked for a password
  // the command will refuse.
  auto admins = store->admins();
  if (!admins) return usageError(command, "the database did not answer");
  bool exists = std::any_of(admins->begin(), admins->end(),
                            [&](const AdminAccount& admin) { return admin.name == line->name; });
  if (exists && !line->replace) {
    return usageError(command, "administrator " + printable(line->name) +
                                   " exists; --replace gives them the new password");
  }
  auto password = readPasswordLine();
  if (!password) return usageError(command, "no password on standard input");
  if (characterCount(*password) < kMinPasswordCharacters) {
    // The rejected password is overwritten with zero bytes before returning, as it is after
    // hashing.
    std::fill(password->begin(), password->end(), '\0');
    return usageError(command, "the password must be at least 10 characters");
  }
  auto hash = hashPassword(*password);
  std::fill(password->begin(), password->end(), '\0');
  if (!hash) return usageError(command, "not enough memory for the argon2id hash");
  // A nullopt scope is passed on as it is: a replaced account keeps what it sees, while a new one
  // gets whatever the store gives for no scope.
  bool stored = store->setAdminPassword(line->name, *hash, scope);
  // Read again only for the report below, and before close. If this read fails, the report just
  // omits the scope.
  auto now = stored ? store->admins() : std::nullopt;
  store->close();
  if (!stored) return usageError(command, "the database did not take the password");
  // What the account sees is said when it is not the whole province.
  std::string sees;
  for (const AdminAccount& admin : now.value_or(std::vector<AdminAccount>{})) {
    if (admin.name == line->name && !admin.scope.wholeProvince()) {
      sees = "; sees only " + printable(scopeLabel(admin.scope));
    }
  }
  std::cerr << "netcheck-server: add-admin: password of " << printable(line->name)
            << (exists ? " replaced" : " stored") << sees << "\n";
  return 0;
}

int runAddToken(int argc, char** argv) {
  const char* command = "add-token";
  int status = 0;
  auto line = parseCommandLine(command, kAddTokenHelp, argc, argv, status, {"create", "scope"});
  if (!line) return status;
  if (!initCredentials()) return usageError(command, "libsodium cannot start");
  auto store = openOrSay(command, line->database, line->create, status);
  if (!store) return status;
  // Two tokens of one name could not be told apart in list-tokens.
  auto scope = checkedScope(command, *store, line->scope, status);
  if (status != 0) return status;
  // The token is refused if another token already has this name, before any secret is made.
  auto tokens = store->apiTokens();
  if (!tokens) return usageError(command, "the database did not answer");
  for (const ApiTokenInfo& token : *tokens) {
    if (token.name == line->name) {
      return usageError(command, "a token named " + printable(line->name) + " exists (id " +
                                     token.id + "); revoke-token it first or choose another NAME");
    }
  }
  NewApiToken token = makeApiToken(line->name);
  // Unlike add-admin, no --scope stores an explicit whole-province scope.
  token.stored.scope = scope.value_or(RegionScope{});
  bool stored = store->addApiToken(token.id, token.stored);
  // The store is closed before anything is printed, and the secret is printed only after it was
  // stored, so an error never prints a token that does not work.
  store->close();
  if (!stored) return usageError(command, "the database did not take the token");
  // The token alone, on standard output, so it can be captured by a script.
  std::cout << token.text << "\n";
  return 0;
}

int runListAdmins(int argc, char** argv) {
  const char* command = "list-admins";
  int status = 0;
  auto database = parseDatabaseOnly(command, kListAdminsHelp, argc, argv, status);
  if (!database) return status;
  auto store = openOrSay(command, *database, false, status);
  if (!store) return status;
  auto admins = store->admins();
  // Closed before printing, so the database is released even if writing the output fails or
  // blocks.
  store->close();
  if (!admins) return usageError(command, "the database did not answer");
  std::cout << "name\topen sessions\tscope\n";
  for (const AdminAccount& admin : *admins) {
    std::cout << printable(admin.name) << "\t" << admin.openSessions << "\t"
              << printable(scopeLabel(admin.scope)) << "\n";
  }
  return 0;
}

int runRecountTotals(int argc, char** argv) {
  const char* command = "recount-totals";
  int status = 0;
  auto database = parseDatabaseOnly(command, kRecountTotalsHelp, argc, argv, status);
  if (!database) return status;
  auto store = openOrSay(command, *database, false, status);
  if (!store) return status;
  // nullopt means the transaction did not go through; otherwise the number of schools counted,
  // which may be 0.
  auto schools = store->recountTotals();
  store->close();
  if (!schools) return usageError(command, "the database did not take the change");
  std::cerr << "netcheck-server: recount-totals: " << *schools
            << (*schools == 1 ? " school" : " schools") << " counted\n";
  return 0;
}

int runRemoveAdmin(int argc, char** argv) {
  const char* command = "remove-admin";
  int status = 0;
  auto line = parseCommandLine(command, kRemoveAdminHelp, argc, argv, status);
  if (!line) return status;
  auto store = openOrSay(command, line->database, false, status);
  if (!store) return status;
  auto ended = store->removeAdmin(line->name);
  store->close();
  if (!ended) return usageError(command, "the database did not take the change");
  // A negative count is the store's way of saying no administrator had that name.
  if (*ended < 0) return usageError(command, "no administrator " + printable(line->name));
  std::cerr << "netcheck-server: remove-admin: " << printable(line->name) << " removed, "
            << *ended << (*ended == 1 ? " session" : " sessions") << " ended\n";
  return 0;
}

int runListTokens(int argc, char** argv) {
  const char* command = "list-tokens";
  int status = 0;
  auto database = parseDatabaseOnly(command, kListTokensHelp, argc, argv, status);
  if (!database) return status;
  auto store = openOrSay(command, *database, false, status);
  if (!store) return status;
  auto tokens = store->apiTokens();
  store->close();
  if (!tokens) return usageError(command, "the database did not answer");
  std::cout << "id\tname\tcreated\tlast used\tscope\n";
  for (const ApiTokenInfo& token : *tokens) {
    std::cout << token.id << "\t" << printable(token.name) << "\t"
              << (token.createdAt > 0 ? utcText(token.createdAt) : "unknown") << "\t"
              << (token.lastUsed ? utcText(*token.lastUsed) : "never") << "\t"
              << printable(scopeLabel(token.scope)) << "\n";
  }
  return 0;
}

int runRevokeToken(int argc, char** argv) {
  const char* command = "revoke-token";
  int status = 0;
  auto line = parseCommandLine(command, kRevokeTokenHelp, argc, argv, status);
  if (!line) return status;
  auto store = openOrSay(command, line->database, false, status);
  if (!store) return status;
  // The single positional argument is the token id here, not a name, checked by parseCommandLine
  // like one.
  auto revoked = store->revokeApiToken(line->name);
  store->close();
  if (!revoked) return usageError(command, "the database did not take the change");
  // false means the command worked but no token had this id; nullopt, checked above, means the
  // database failed.
  if (!*revoked) return usageError(command, "no API token with id " + printable(line->name));
  std::cerr << "netcheck-server: revoke-token: " << line->name << " revoked\n";
  return 0;
}

}  // namespace netcheck::server
