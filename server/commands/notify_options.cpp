/*
 * Reads serve's notification options into a NotifyOptions: targets of three kinds from repeatable
 * URL options, DingTalk secrets from files paired by position with the robots, per-target region
 * scopes, and the timing settings. Targets are built first, in the order webhooks, DingTalk,
 * WeCom. Scopes are applied only after all targets exist, so a scope may name a target of any
 * kind. Every failure stops at the first fault, with a one-line reason in `why` and nullopt.
 */
#include "commands/notify_options.h"

#include <fstream>
#include <sstream>

#include "util/whole_number.h"

namespace netcheck::server {
namespace {

// The secret: the file's first line, without surrounding blanks.
std::optional<std::string> readSecret(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "--notify-dingtalk-secret " + path + ": cannot be read";
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  auto first = line.find_first_not_of(" \t\r");
  auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) {
    why = "--notify-dingtalk-secret " + path + ": the file holds no secret on its first line";
    return std::nullopt;
  }
  // For "  abc\r" first is 2 and last is 4, giving "abc"; when first is npos the line is all
  // blanks, and last is npos too.
  return line.substr(first, last - first + 1);
}

// Returns the fallback when the option is absent, otherwise the value checked against 0..max; the
// cast fits in int because every caller's max is far below the int limit.
std::optional<int> minutesOrSeconds(const ParsedOptions& parsed, const std::string& name,
                                    int fallback, long long max, std::string& why) {
  if (!parsed.has(name)) return fallback;
  auto number = parseNumber(parsed.value(name), 0, max);
  if (!number) {
    why = "--" + name + " " + parsed.value(name) + ": expected a whole number from 0 to " +
          std::to_string(max);
    return std::nullopt;
  }
  return static_cast<int>(*number);
}

// Applies one --notify-scope NAME=REGION to the one target named NAME.
bool limitToScope(std::vector<NotifyTarget>& targets, const std::string& limit,
                  std::string& why) {
  // With no '=', substr(0, npos) is the whole text, so the npos check is needed beside the
  // empty-name check.
  std::size_t equals = limit.find('=');
  std::string name = limit.substr(0, equals);
  if (equals == std::string::npos || name.empty()) {
    why = "--notify-scope " + limit + ": expected NAME=REGION, NAME a target's (NAME=URL)";
    return false;
  }
  std::string reason;
  auto scope = parseScope(std::string_view(limit).substr(equals + 1), reason);
  // A scope covering the whole province is reported as an empty REGION, since a target without a
  // scope already has a whole-province scope.
  if (!scope || scope->wholeProvince()) {
    why = "--notify-scope " + limit + ": " +
          (scope ? std::string("REGION is empty") : reason);
    return false;
  }
  NotifyTarget* found = nullptr;
  // The loop goes on past the first match so that two targets sharing NAME are refused rather than
  // one of them picked.
  for (NotifyTarget& target : targets) {
    if (target.name != name) continue;
    if (found) {
      why = "--notify-scope " + limit + ": two targets are named " + name;
      return false;
    }
    found = &target;
  }
  if (!found) {
    why = "--notify-scope " + limit + ": no --notify, --notify-dingtalk or --notify-wecom is named " +
          name + " (give it as NAME=URL)";
    return false;
  }
  // A target starts with a whole-province scope, so this refuses a second --notify-scope for the
  // same NAME.
  if (!found->scope.wholeProvince()) {
    why = "--notify-scope " + limit + ": " + name + " has a scope already";
    return false;
  }
  found->scope = *scope;
  return true;
}

}  // namespace

// Every URL list, the secrets and the scopes take a value and may be repeated; each of the rest
// takes one value, once.
const std::vector<OptionRule> kNotifyOptionRules = {
    {"notify", true, true},          {"notify-dingtalk", true, true},
    {"notify-dingtalk-secret", true, true}, {"notify-wecom", true, true},
    {"public-url"},                  {"notify-quiet-minutes"},
    {"notify-retry-seconds"},        {"notify-attempts"},
    {"notify-ca"},                   {"notify-scope", true, true},
};

const char* const kNotifyHelp =
    "  --notify URL             JSON webhook told when a school turns bad or good, repeatable\n"
    "  --notify-dingtalk URL    DingTalk robot (its signed URL), repeatable; each needs\n"
    "  --notify-dingtalk-secret FILE  the robot's signing secret, in the order of the robots\n"
    "  --notify-wecom URL       WeCom robot, repeatable\n"
    "                           (https:// only; http:// only to a loopback host); each of\n"
    "                           the three may be NAME=URL, NAME shown on the admin page\n"
    "  --public-url URL         the server's root as operators reach it, for the links\n"
    "  --notify-quiet-minutes N at most one notification per school in N minutes (default 60)\n"
    "  --notify-retry-seconds N first retry after N s, doubled each time (default 30)\n"
    "  --notify-attempts N      give a notification up after N failed attempts (default 10)\n"
    "  --notify-ca FILE         trust these CA certificates for targets too (PEM)\n"
    "  --notify-scope NAME=REGION  the target named NAME is told only of the registered\n"
    "                           schools of REGION (\"杭州市\" or \"杭州市/西湖区\"), repeatable\n";

std::optional<NotifyOptions> readNotifyOptions(const ParsedOptions& parsed, std::string& why) {
  NotifyOptions options;
  const std::vector<std::string>& robots = parsed.all("notify-dingtalk");
  const std::vector<std::string>& secrets = parsed.all("notify-dingtalk-secret");
  // Secrets pair with robots by position, the i-th secret file with the i-th robot, so the two
  // counts must match.
  if (robots.size() != secrets.size()) {
    why = "each --notify-dingtalk URL needs its --notify-dingtalk-secret FILE (given " +
          std::to_string(robots.size()) + " robots and " + std::to_string(secrets.size()) +
          " secrets)";
    return std::nullopt;
  }
  // Builds one target and refuses a second target with the same id; makeNotifyTarget sets `why`
  // itself when it fails.
  auto add = [&](TargetKind kind, const std::string& url, std::string secret) {
    auto target = makeNotifyTarget(kind, url, std::move(secret), why);
    if (!target) return false;
    for (const NotifyTarget& known : options.targets) {
      if (known.id == target->id) {
        why = "--" + std::string(optionName(kind)) + ": the same URL is given twice";
        return false;
      }
    }
    options.targets.push_back(std::move(*target));
    return true;
  };
  for (const std::string& url : parsed.all("notify")) {
    if (!add(TargetKind::kWebhook, url, "")) return std::nullopt;
  }
  for (std::size_t i = 0; i < robots.size(); ++i) {
    auto secret = readSecret(secrets[i], why);
    if (!secret || !add(TargetKind::kDingTalk, robots[i], *secret)) return std::nullopt;
  }
  for (const std::string& url : parsed.all("notify-wecom")) {
    if (!add(TargetKind::kWeCom, url, "")) return std::nullopt;
  }
  for (const std::string& limit : parsed.all("notify-scope")) {
    if (!limitToScope(options.targets, limit, why)) return std::nullopt;
  }
  options.publicUrl = parsed.value("public-url");
  if (!options.publicUrl.empty() && options.publicUrl.rfind("https://", 0) != 0 &&
      options.publicUrl.rfind("http://", 0) != 0) {
    why = "--public-url " + options.publicUrl + ": expected an https:// (or http://) URL";
    return std::nullopt;
  }
  auto quiet = minutesOrSeconds(parsed, "notify-quiet-minutes", 60, 100'000, why);
  auto retry = minutesOrSeconds(parsed, "notify-retry-seconds", 30, 86'400, why);
  // Both are read before either is tested, so when both are bad `why` holds the retry message.
  if (!quiet || !retry) return std::nullopt;
  if (parsed.has("notify-attempts")) {
    auto attempts = parseNumber(parsed.value("notify-attempts"), 1, 100);
    if (!attempts) {
      why = "--notify-attempts " + parsed.value("notify-attempts") +
            ": expected a whole number from 1 to 100";
      return std::nullopt;
    }
    options.attempts = static_cast<int>(*attempts);
  }
  options.quietMinutes = *quiet;
  // A retry of 0 seconds is raised to 1, so the first retry never comes at once and the doubling
  // has something to double.
  options.retrySeconds = std::max(1, *retry);
  options.caFile = parsed.value("notify-ca");
  // The stream is opened only to learn whether the CA file can be read, and it closes at once; an
  // empty --notify-ca means no extra CA file.
  if (!options.caFile.empty() && !std::ifstream(options.caFile)) {
    why = "--notify-ca " + options.caFile + ": cannot be read";
    return std::nullopt;
  }
  return options;
}

}  // namespace netcheck::server
