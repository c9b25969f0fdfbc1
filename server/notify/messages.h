#pragma once

#include <cstdint>
#include <string>

#include "notify/notify_target.h"
#include "store/state_change.h"

namespace netcheck::server {

// What the sender posts: the URL (DingTalk's carries the signature) and the
// JSON body.
struct OutgoingMessage {
  std::string url;
  std::string body;
};

// The message for `target` about `change`, with `toCheck` (whatToCheck's
// sentence). `publicUrl` is the server's root as operators reach it
// ("https://report.example/"), empty for no link; `nowMillis` signs
// DingTalk's URL; `when` is the time of the record that made the change as
// the operators read it ("2026-12-18 06:32 +08:00（北京时间）"), empty for none.
OutgoingMessage formatMessage(const NotifyTarget& target, const StateChange& change,
                              const std::string& toCheck, const std::string& publicUrl,
                              std::int64_t nowMillis, const std::string& when = "");

// DingTalk's signature of `timestampMillis` with `secret`: the HMAC-SHA256
// of "TIMESTAMP\nSECRET" keyed with the secret, Base64, URL-encoded.
std::string dingTalkSignature(std::int64_t timestampMillis, const std::string& secret);

// The Chinese label of a verdict ("一致", ...); an unknown code as itself.
std::string verdictText(const std::string& verdict);

}  // namespace netcheck::server
