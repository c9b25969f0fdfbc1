#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::server {

// What an option takes: a value ("--database URL") or nothing ("--plain-http").
struct OptionRule {
  std::string name;  // without the dashes
  bool takesValue = true;
  bool repeatable = false;
};

// Parsed command line: values per option in the order given, positionals.
struct ParsedOptions {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> positionals;

  bool has(const std::string& name) const;
  // The last value given, or `fallback`.
  std::string value(const std::string& name, const std::string& fallback = "") const;
  const std::vector<std::string>& all(const std::string& name) const;
};

// Parses "--name VALUE", "--name=VALUE" and flags. On an unknown option, a
// missing value or a repeated single option returns nullopt and sets `why`
// ("unknown option --x"). "--help" and "--version" are always accepted.
std::optional<ParsedOptions> parseOptions(int argc, char** argv,
                                          const std::vector<OptionRule>& rules, std::string& why);

// Parses the options of `command` and does what every command does with
// them: a usage error is printed and gives status 2, "--help" prints `help`
// and "--version" the version, both with status 0. Returns nullopt, with
// `status` set, when the command is to stop there.
std::optional<ParsedOptions> parseCommandOptions(const char* command, const char* help, int argc,
                                                 char** argv, const std::vector<OptionRule>& rules,
                                                 int& status);

// Prints "netcheck-server: COMMAND: WHY" on stderr and returns 2.
int usageError(const char* command, const std::string& why);

}  // namespace netcheck::server
