/*
 * Builds the message that one notification target receives about a school's state change. The two
 * robot kinds share one markdown text (headline, record counts, carriers, DNS used, advice and an
 * optional link), each wrapped in its own JSON shape. kDingTalk also gets a timestamp and an HMAC
 * signature appended to its URL, and kWeCom's text is cut to 4096 bytes. A webhook gets structured
 * JSON with the verdict codes as well as their labels.
 */
#include "notify/messages.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "admin/verdict_labels.h"
#include "rules/display_name.h"
#include "rules/probe_answers.h"

namespace netcheck::server {
namespace {

// WeCom's robot takes at most 4096 bytes of markdown.
constexpr std::size_t kWeComLimit = 4096;

std::string link(const std::string& publicUrl, std::int64_t schoolId) {
  // An empty root means no link; the markdown then drops its link line and the webhook sends null.
  if (publicUrl.empty()) return "";
  std::string root = publicUrl;
  if (root.back() != '/') root.push_back('/');
  return root + "admin/schools/" + std::to_string(schoolId);
}

std::string oldText(const StateChange& change) {
  // An empty old verdict marks the school's first record.
  return change.oldVerdict.empty() ? "首次记录" : verdictText(change.oldVerdict);
}

// "实验小学：一致 → 跨运营商", a long name cut.
std::string headline(const StateChange& change) {
  return shortened(change.school) + "：" + oldText(change) + " → " + verdictText(change.newVerdict);
}

// "近 30 天 4 条记录：跨运营商 3，一致 1"
std::string countsLine(const StateChange& change) {
  std::int64_t total = 0;
  std::string parts;
  // Walking kVerdictLabels instead of the map fixes the order of the parts; codes that are missing
  // from the table or counted zero add to neither the total nor the text.
  for (const auto& label : kVerdictLabels) {
    auto it = change.recentVerdicts.find(std::string(label.verdict));
    if (it == change.recentVerdicts.end() || it->second == 0) continue;
    total += it->second;
    if (!parts.empty()) parts += "，";
    parts += std::string(label.label) + " " + std::to_string(it->second);
  }
  return "近 " + std::to_string(change.recentDays) + " 天 " + std::to_string(total) +
         " 条记录：" + parts;
}

// "DNS 应答来自：联通", in the pages' words; a probe without an answer
// says so.
std::string answersText(const StateChange& change) {
  // Without DNS carriers, the text depends on the new verdict: no answer for a failed probe, the
  // fake-address text for fake_ip, and otherwise an unknown carrier.
  if (change.dnsCarriers.empty()) {
    if (change.newVerdict == "probe_failed") return "没有收到 DNS 应答";
    if (change.newVerdict == "fake_ip") return "DNS 应答：" + std::string(kFakeAddressText);
    return "DNS 应答的运营商：未知";
  }
  std::string out;
  for (const std::string& carrier : change.dnsCarriers) {
    if (!out.empty()) out += "、";
    out += carrier;
  }
  return "DNS 应答来自：" + out;
}

// The markdown both robots show.
std::string markdown(const StateChange& change, const std::string& toCheck,
                     const std::string& url, const std::string& when) {
  std::string text = "### 学校网络状态变化：" + headline(change) + "\n\n";
  // An empty `when` leaves out the time line entirely.
  if (!when.empty()) text += "- 时间：" + when + "\n";
  text += "- " + countsLine(change) + "\n";
  text += "- 出口运营商：" + change.publicCarrier + "；" + answersText(change) + "\n";
  text += "- 探测所用的 DNS：" +
          (change.probeNameserver.empty() ? std::string("电脑的系统解析器")
                                          : change.probeNameserver) +
          "\n";
  // A bad state gets its advice; a school good again is said to be so.
  bool bad = healthOf(change.newVerdict) == "bad";
  // Only a verdict whose health is "bad" gets the advice prefix; otherwise `toCheck` stands as a
  // plain item.
  text += (bad ? "- 处理建议：" : "- ") + toCheck + "\n";
  if (!url.empty()) text += "\n[打开学校页面](" + url + ")\n";
  return text;
}

// At most `limit` bytes, cut before a UTF-8 sequence, never inside one.
std::string cutUtf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

nlohmann::json stateJson(const std::string& verdict) {
  // An empty verdict becomes JSON null, so a first record's old_state is null rather than an
  // object.
  if (verdict.empty()) return nullptr;
  return {{"code", verdict}, {"label", verdictText(verdict)}};
}

std::string urlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only unreserved characters pass through unchanged; Base64's '+', '/' and '=' are escaped, so
    // '+' becomes "%2B".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

std::string verdictText(const std::string& verdict) {
  return std::string(verdictLabel(verdict).label);
}

std::string dingTalkSignature(std::int64_t timestampMillis, const std::string& secret) {
  std::string message = std::to_string(timestampMillis) + "\n" + secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  unsigned char base64[2 * EVP_MAX_MD_SIZE];
  // A SHA-256 digest is 32 bytes and encodes to 44 characters plus a NUL, well inside the buffer;
  // `written` excludes the NUL.
  int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return urlEncode(std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(written)));
}

OutgoingMessage formatMessage(const NotifyTarget& target, const StateChange& change,
                              const std::string& toCheck, const std::string& publicUrl,
                              std::int64_t nowMillis, const std::string& when) {
  // The link is computed once and shared by every message kind.
  std::string url = link(publicUrl, change.schoolId);
  OutgoingMessage message{target.url, ""};
  switch (target.kind) {
    case TargetKind::kDingTalk: {
      // The signature parameters go after '?' or '&' depending on whether the URL already has a
      // query.
      message.url += (target.url.find('?') == std::string::npos ? "?" : "&");
      message.url += "timestamp=" + std::to_string(nowMillis) +
                     "&sign=" + dingTalkSignature(nowMillis, target.secret);
      nlohmann::json body = {
          {"msgtype", "markdown"},
          {"markdown", {{"title", "学校网络状态变化：" + headline(change)},
                        {"text", markdown(change, toCheck, url, when)}}}};
      // The dump is compact and leaves non-ASCII unescaped; the replace handler turns invalid
      // UTF-8 into U+FFFD instead of throwing.
      message.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    }
    case TargetKind::kWeCom: {
      nlohmann::json body = {{"msgtype", "markdown"},
                             {"markdown", {{"content", cutUtf8(markdown(change, toCheck, url, when), kWeComLimit)}}}};
      message.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    }
    case TargetKind::kWebhook: {
      nlohmann::json body = {{"event", "school_state_changed"},
                             {"school", change.school},
                             {"school_key", change.schoolKey},
                             {"school_id", change.schoolId},
                             {"old_state", stateJson(change.oldVerdict)},
                             {"new_state", stateJson(change.newVerdict)},
                             {"changed_at", change.changedAt},
                             {"recent_days", change.recentDays},
                             {"recent_counts", change.recentVerdicts},
                             {"public_carrier", change.publicCarrier},
                             {"dns_carriers", change.dnsCarriers},
                             {"probe_dns", change.probeNameserver},
                             {"summary", headline(change)},
                             {"what_to_check", toCheck},
                             {"link", url.empty() ? nlohmann::json(nullptr) : nlohmann::json(url)}};
      message.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    }
  }
  return message;
}

}  // namespace netcheck::server
