/*
 * Plays the three notification targets on one loopback HTTPS server and records what each is sent.
 * Each registered path runs answer(), which parses the body, runs checkRequest() without the lock,
 * then under mutex_ counts the request and does one of three things: records a refusal, hands out
 * the next queued reply, or stores the request as accepted. Tests prime replies with
 * queueReplies() and read results with accepted(), requests(), refusals() and waitForAccepted(),
 * which all take the same mutex_.
 */
#include "robot_receiver.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <thread>

namespace netcheck::testing {
namespace {

// The value of `name` in the query of `target`, percent-decoded.
std::string queryValue(const std::string& target, const std::string& name) {
  std::size_t query = target.find('?');
  if (query == std::string::npos) return "";
  // The leading '&' lets the first parameter match "&name=" like the others, and keeps
  // "xtimestamp=" from matching "timestamp".
  std::string rest = "&" + target.substr(query + 1);
  std::size_t at = rest.find("&" + name + "=");
  if (at == std::string::npos) return "";
  // For "/dingtalk?timestamp=17&sign=ab" and "timestamp", rest is "&timestamp=17&sign=ab", at is 0
  // and start is 11, just past the '&', the name and the '='.
  std::size_t start = at + name.size() + 2;
  std::string raw = rest.substr(start, rest.find('&', start) - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A '%' is decoded only when two characters follow it, else it is copied; "%2B" becomes '+'
    // while a bare '+' becomes a space.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
  }
  return out;
}

// DingTalk's check: Base64 of HMAC-SHA256("timestamp\nsecret") keyed with
// the secret.
std::string expectedSignature(const std::string& timestamp, const std::string& secret) {
  std::string message = timestamp + "\n" + secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  // SHA-256 gives 32 bytes, whose Base64 is 44 characters plus the NUL that EVP_EncodeBlock
  // writes; written counts only the 44.
  unsigned char text[128];
  int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(written));
}

tlstest::Reply robotReply(int errcode, const std::string& message) {
  nlohmann::json body = {{"errcode", errcode}, {"errmsg", message}};
  return tlstest::Reply::json(200, body.dump());
}

}  // namespace

RobotReceiver::RobotReceiver(std::string dingTalkSecret)
    : dingTalkSecret_(std::move(dingTalkSecret)), server_(certificates_.server()) {
  for (const std::string path : {"/webhook", "/dingtalk", "/wecom"}) {
    server_.setHandler(path, [this, path](const tlstest::RecordedRequest& request) {
      return answer(path, request);
    });
  }
  server_.start("127.0.0.1");
}

// Stopping in the body matters: the maps and mutex_ used by answer() are declared after server_,
// so they are destroyed before it.
RobotReceiver::~RobotReceiver() { server_.stop(); }

void RobotReceiver::queueReplies(const std::string& path, std::vector<tlstest::Reply> replies) {
  std::lock_guard lock(mutex_);
  for (auto& reply : replies) queued_[path].push_back(std::move(reply));
}

void RobotReceiver::clearQueued(const std::string& path) {
  std::lock_guard lock(mutex_);
  queued_[path].clear();
}

std::vector<RobotReceiver::Delivery> RobotReceiver::accepted(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = accepted_.find(path);
  return it == accepted_.end() ? std::vector<Delivery>{} : it->second;
}

std::size_t RobotReceiver::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> RobotReceiver::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

// Polls every 50 ms and checks the count before the deadline, so a count of 0 returns true at
// once.
bool RobotReceiver::waitForAccepted(const std::string& path, std::size_t count,
                                    std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (accepted(path).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string RobotReceiver::checkRequest(const std::string& path,
                                        const tlstest::RecordedRequest& request,
                                        const nlohmann::json& body) const {
  if (request.method != "POST") return "method " + request.method;
  if (request.header("Content-Type").rfind("application/json", 0) != 0) {
    return "content type " + request.header("Content-Type");
  }
  // answer() parses without exceptions, so invalid JSON arrives as a discarded value and is
  // refused here.
  if (!body.is_object()) return "body is not a JSON object";
  if (path == "/dingtalk") {
    std::string timestamp = queryValue(request.target, "timestamp");
    std::string sign = queryValue(request.target, "sign");
    if (timestamp.empty() || sign.empty()) return "no timestamp or sign";
    long long millis = std::stoll(timestamp);
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Timestamps are epoch milliseconds; up to 3,600,000 ms off in either direction passes, while
    // 3,600,001 ms is refused.
    if (std::llabs(now - millis) > 3600 * 1000LL) return "timestamp more than an hour off";
    // The sign is compared after percent-decoding, so a '+' in the Base64 must arrive as %2B; a
    // bare '+' decodes to a space and fails.
    if (sign != expectedSignature(timestamp, dingTalkSecret_)) return "bad signature";
    if (body.value("msgtype", "") != "markdown" || !body["markdown"].is_object() ||
        !body["markdown"]["title"].is_string() || !body["markdown"]["text"].is_string()) {
      return "not a markdown message";
    }
  }
  if (path == "/wecom") {
    // Exactly two top-level keys and exactly one key under markdown, so any extra field is
    // refused.
    if (body.size() != 2 || body.value("msgtype", "") != "markdown" ||
        !body["markdown"].is_object() || body["markdown"].size() != 1 ||
        !body["markdown"]["content"].is_string()) {
      return "not a markdown message";
    }
    // size() counts bytes, so 4096 holds about 1365 three-byte UTF-8 characters.
    if (body["markdown"]["content"].get<std::string>().size() > 4096) return "content too long";
  }
  return "";
}

tlstest::Reply RobotReceiver::answer(const std::string& path,
                                     const tlstest::RecordedRequest& request) {
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  std::string refused = checkRequest(path, request, body);
  std::unique_lock lock(mutex_);
  ++requests_[path];
  if (!refused.empty()) {
    refusals_.push_back(path + ": " + refused);
    // The webhook refuses with HTTP 400; the robots answer 200 with errcode 310000 for /dingtalk
    // and 40008 for /wecom.
    if (path == "/webhook") return tlstest::Reply::text(400, refused);
    return robotReply(path == "/dingtalk" ? 310000 : 40008, refused);
  }
  auto& queue = queued_[path];
  // Queued replies go only to requests that passed the checks, and those requests are not recorded
  // as accepted.
  if (!queue.empty()) {
    tlstest::Reply reply = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    return reply;
  }
  accepted_[path].push_back(Delivery{request.target, body});
  if (path == "/webhook") return tlstest::Reply::json(200, "{}");
  return robotReply(0, "ok");
}

}  // namespace netcheck::testing
