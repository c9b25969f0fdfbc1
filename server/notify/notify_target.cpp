#include "notify/notify_target.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <memory>

#include "common/ip_address.h"

namespace netcheck::server {
namespace {

// The URL's scheme and host, lower case as curl normalizes them; nullopt
// when curl cannot parse it.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};

std::optional<UrlParts> splitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme},
                           std::pair{CURLUPART_HOST, &parts.host},
                           std::pair{CURLUPART_PATH, &parts.path}}) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  return parts;
}

// "localhost" or a numeric loopback address ("[::1]" as curl gives it).
bool isLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto address = parseIP(host);
  return address && isLoopback(*address);
}

std::string shortHash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string_view optionName(TargetKind kind) {
  switch (kind) {
    case TargetKind::kDingTalk:
      return "notify-dingtalk";
    case TargetKind::kWeCom:
      return "notify-wecom";
    case TargetKind::kWebhook:
      break;
  }
  return "notify";
}

std::string_view kindName(TargetKind kind) {
  switch (kind) {
    case TargetKind::kDingTalk:
      return "dingtalk";
    case TargetKind::kWeCom:
      return "wecom";
    case TargetKind::kWebhook:
      break;
  }
  return "webhook";
}

std::optional<NotifyTarget> makeNotifyTarget(TargetKind kind, const std::string& url,
                                             std::string secret, std::string& why) {
  std::string option = "--" + std::string(optionName(kind));
  // "NAME=URL": a name of the operator's that tells two targets apart on
  // the admin page. A URL's own '=' comes after its "scheme:".
  std::string name;
  std::string address = url;
  if (auto eq = url.find('='); eq != std::string::npos && eq > 0 &&
                               url.find_first_of(":/") > eq) {
    name = url.substr(0, eq);
    address = url.substr(eq + 1);
  }
  auto parts = splitUrl(address);
  if (!parts) {
    why = option + ": not a URL";
    return std::nullopt;
  }
  bool loopback = isLoopbackHost(parts->host);
  if (parts->scheme != "https" && !(parts->scheme == "http" && loopback)) {
    why = option + ": only https:// URLs (http:// only to a loopback host)";
    return std::nullopt;
  }
  NotifyTarget target;
  target.kind = kind;
  target.url = address;
  target.secret = std::move(secret);
  target.id = std::string(kindName(kind)) + "-" + shortHash(address);
  target.host = parts->host;
  target.name = name;
  // Without a name, a webhook is told apart by its path's last part; a
  // robot's path is the same for every robot.
  if (name.empty() && kind == TargetKind::kWebhook) {
    std::string path = parts->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    target.name = path.substr(path.rfind('/') + 1);
  }
  return target;
}

std::string targetLabel(const NotifyTarget& target) {
  std::string label = std::string(kindName(target.kind)) + " " + target.host;
  if (!target.name.empty()) label += " " + target.name;
  return label;
}

}  // namespace netcheck::server
