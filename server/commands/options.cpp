/*
 * Implements the shared command-line parsing. parseOptions checks each word against the command's
 * OptionRules and builds a ParsedOptions. parseCommandOptions adds the --help, --version and
 * usage-error handling that every command shares. usageError prints the one-line fault and returns
 * 2.
 */
#include "commands/options.h"

#include <iostream>

namespace netcheck::server {

bool ParsedOptions::has(const std::string& name) const { return values.count(name) > 0; }

std::string ParsedOptions::value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  // A flag is stored as one empty string, so value() of a flag that was given returns "" rather
  // than the fallback.
  if (it == values.end() || it->second.empty()) return fallback;
  return it->second.back();
}

const std::vector<std::string>& ParsedOptions::all(const std::string& name) const {
  // A static empty vector lets the returned reference outlive the call when the option is absent.
  static const std::vector<std::string> kNone;
  auto it = values.find(name);
  return it == values.end() ? kNone : it->second;
}

std::optional<ParsedOptions> parseOptions(int argc, char** argv,
                                          const std::vector<OptionRule>& rules, std::string& why) {
  ParsedOptions parsed;
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    // Any word not starting with "--", the bare "--" included, is a positional, and the parsing of
    // options goes on after it.
    if (word.rfind("--", 0) != 0 || word == "--") {
      parsed.positionals.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    std::optional<std::string> inlineValue;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    // help and version need no rule and skip the repeat and value checks; an inline value such as
    // --help=x is dropped.
    if (name == "help" || name == "version") {
      parsed.values[name].push_back("");
      continue;
    }
    const OptionRule* rule = nullptr;
    for (const auto& s : rules) {
      if (s.name == name) rule = &s;
    }
    if (rule == nullptr) {
      why = "unknown option --" + name;
      return std::nullopt;
    }
    if (!rule->repeatable && parsed.has(name)) {
      why = "--" + name + " given twice";
      return std::nullopt;
    }
    if (!rule->takesValue) {
      if (inlineValue) {
        why = "--" + name + " takes no value";
        return std::nullopt;
      }
      parsed.values[name].push_back("");
      continue;
    }
    if (inlineValue) {
      parsed.values[name].push_back(*inlineValue);
      continue;
    }
    // The next word is taken as the value whatever it is, so "--out --ttl" gives --out the value
    // "--ttl".
    if (i + 1 >= argc) {
      why = "--" + name + " needs a value";
      return std::nullopt;
    }
    parsed.values[name].push_back(argv[++i]);
  }
  return parsed;
}

std::optional<ParsedOptions> parseCommandOptions(const char* command, const char* help, int argc,
                                                 char** argv, const std::vector<OptionRule>& rules,
                                                 int& status) {
  std::string why;
  auto parsed = parseOptions(argc, argv, rules, why);
  if (!parsed) {
    status = usageError(command, why);
    return std::nullopt;
  }
  // Checked only after the whole command line is parsed, so an unknown option is reported even
  // beside --help; --help wins over --version.
  if (parsed->has("help")) {
    std::cout << help;
    status = 0;
    return std::nullopt;
  }
  if (parsed->has("version")) {
    std::cout << "netcheck-server " NETCHECK_VERSION "\n";
    status = 0;
    return std::nullopt;
  }
  return parsed;
}

int usageError(const char* command, const std::string& why) {
  std::cerr << "netcheck-server: " << command << ": " << why << "\n";
  return 2;
}

}  // namespace netcheck::server
