#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/region_scope.h"

namespace netcheck::server {

// The three kinds of place a notification goes.
enum class TargetKind { kWebhook, kDingTalk, kWeCom };

// One --notify, --notify-dingtalk or --notify-wecom.
struct NotifyTarget {
  TargetKind kind = TargetKind::kWebhook;
  std::string url;
  std::string secret;  // DingTalk's signing secret; never logged or stored
  // Stable over restarts and the same on every instance with this target:
  // the kind and a hash of the URL, so the outbox never holds the URL (a
  // robot's URL carries its access token).
  std::string id;
  std::string host;  // for log lines and the admin page
  // What tells two of a kind apart on the admin page: the operator's name
  // for it ("NAME=URL"), else a webhook's last path part; may be empty.
  std::string name;
  // The schools it is told about (--notify-scope NAME=REGION): a
  // district's group hears only of its own; by default the whole province.
  RegionScope scope;
};

// The option's name for a kind: "notify", "notify-dingtalk", "notify-wecom".
std::string_view optionName(TargetKind kind);
// "webhook", "dingtalk", "wecom".
std::string_view kindName(TargetKind kind);

// "dingtalk oapi.dingtalk.com 值班群": the kind, the host and the name, as
// the outbox keeps it for the admin page.
std::string targetLabel(const NotifyTarget& target);

// Checks `url` ("URL" or "NAME=URL"; https, or http to a loopback host) and makes the target;
// nullopt with `why` set (one line naming the option) when it is not usable.
std::optional<NotifyTarget> makeNotifyTarget(TargetKind kind, const std::string& url,
                                             std::string secret, std::string& why);

}  // namespace netcheck::server
