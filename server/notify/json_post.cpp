/*
 * Posts a JSON body over HTTP with libcurl, on a fresh easy handle for each call that is freed on
 * every return path. Global libcurl setup runs once per process. Reply bytes are kept up to 16 KiB
 * and are only parsed for an integer "errcode". A transport failure fills `failure` and leaves
 * `status` at 0; otherwise the HTTP status is returned without being judged here.
 */
#include "notify/json_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace netcheck::server {
namespace {

// Enough of a reply to read a robot's errcode; the rest is dropped.
constexpr std::size_t kReplyLimit = 16 * 1024;

// Returns every byte count it was given, even for bytes it drops, because libcurl aborts the
// transfer when a write callback returns less.
std::size_t keepSome(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  std::size_t bytes = size * count;
  // The min keeps the reply at the limit: with 16000 bytes held and 1000 arriving, only 384 are
  // appended.
  if (reply->size() < kReplyLimit) reply->append(data, std::min(bytes, kReplyLimit - reply->size()));
  return bytes;
}

void initializeCurl() {
  static std::once_flag once;
  // call_once runs curl_global_init for the first caller only, and any thread that arrives
  // meanwhile waits until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

PostOutcome postJson(const std::string& url, const std::string& body,
                     const PostSettings& settings) {
  initializeCurl();
  PostOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    outcome.failure = "libcurl could not start a transfer";
    return outcome;
  }
  // The header list must stay alive until curl_easy_perform returns, so it is freed only when the
  // function exits.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"),
      curl_slist_free_all);
  std::string reply;
  // The buffer starts empty so the failure text can fall back to curl_easy_strerror when libcurl
  // wrote no detail.
  char error[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL stops libcurl from using signals for its timeouts, which matters because this runs on
  // the sender's own thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // POSTFIELDS does not copy the body, which stays valid because the caller holds it for the whole
  // call; the explicit size means the body is not measured up to a NUL byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "netcheck-server");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keepSome);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    outcome.failure = error[0] != '\0' ? error : curl_easy_strerror(result);
    return outcome;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  outcome.status = static_cast<int>(status);
  // With no callback and exceptions off, a non-JSON reply, or one cut at the limit, parses to a
  // discarded value instead of throwing, so errcode stays -1.
  nlohmann::json json = nlohmann::json::parse(reply, nullptr, false);
  // Only an integer errcode counts; a string such as "0" is ignored.
  if (json.is_object() && json.contains("errcode") && json["errcode"].is_number_integer()) {
    outcome.errcode = json["errcode"].get<long>();
  }
  return outcome;
}

}  // namespace netcheck::server
