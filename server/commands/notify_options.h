#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/options.h"
#include "notify/notification_sender.h"
#include "notify/notify_target.h"

namespace netcheck::server {

// The options of serve that decide notifications.
extern const std::vector<OptionRule> kNotifyOptionRules;
// Their lines in serve's --help.
extern const char* const kNotifyHelp;

struct NotifyOptions {
  std::vector<NotifyTarget> targets;
  std::string publicUrl;
  int quietMinutes = 60;
  int retrySeconds = 30;
  int attempts = 10;
  std::string caFile;
};

// Reads the targets (and the DingTalk secrets from their files) and the
// settings; nullopt with `why` (one line, never a secret) on a bad option.
std::optional<NotifyOptions> readNotifyOptions(const ParsedOptions& parsed, std::string& why);

}  // namespace netcheck::server
