/*
 * Signs administrators in and out, and decides who may read data. A login post needs a form token
 * equal to the netcheck_login cookie and is counted by the throttle. Its password is then checked
 * on a bounded pool, and success stores a session under the hash of a fresh random cookie value.
 * sessionOf finds that session from the cookie and deletes it once expired, and dataScope lets an
 * Authorization header decide before any session. Logout needs the session's own CSRF token.
 */
#include "admin/auth.h"

#include <ctime>
#include <exception>
#include <map>
#include <string_view>

#include "admin/admin_log.h"
#include "admin/credentials.h"
#include "admin/form_fields.h"
#include "admin/responses.h"
#include "common/ip_address.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kSessionCookie = "netcheck_session";
constexpr std::string_view kLoginCookie = "netcheck_login";
// A session cookie's Max-Age and its stored expiry are both 12 hours, 43200 seconds.
constexpr std::int64_t kSessionSeconds = 12 * 60 * 60;
constexpr std::int64_t kLoginFormSeconds = 60 * 60;
// Each login form token, session cookie value and session CSRF token is made from 32 random bytes.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMaxFormBytes = 16 * 1024;

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Lower-cases only the text's ASCII letters, so the prefix must already be lower case; "Bearer x"
// matches "bearer ".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string loginCookieOf(const HttpRequest& request) {
  auto header = request.header("Cookie");
  if (!header) return "";
  return cookieValue(*header, kLoginCookie).value_or("");
}

// The fields of a form post, or the refusal to send instead.
std::optional<std::map<std::string, std::string>> formOf(const HttpRequest& request,
                                                         HttpResponse& refusal) {
  auto type = request.header("Content-Type");
  // The comparison ignores ASCII case, so "Application/x-www-form-urlencoded; charset=utf-8"
  // passes.
  if (!type || !startsWithNoCase(*type, "application/x-www-form-urlencoded")) {
    refusal = htmlResponse(415, renderErrorPage({}, "无法处理的请求", "表单格式不正确。"));
    return std::nullopt;
  }
  // Bodies over 16384 bytes get 413 before any parsing.
  if (request.body.size() > kMaxFormBytes) {
    refusal = htmlResponse(413, renderErrorPage({}, "请求过大", "表单内容过长。"));
    return std::nullopt;
  }
  auto fields = parseFormBody(request.body);
  if (!fields) {
    refusal = htmlResponse(400, renderErrorPage({}, "无法处理的请求", "表单内容无法解析。"));
    return std::nullopt;
  }
  return fields;
}

// A cookie of the admin side. Secure whenever the request came over HTTPS
// (TLS here, or a trusted proxy's X-Forwarded-Proto: https): only plain HTTP
// without that header, as in local testing, gets it without.
std::string cookie(const HttpRequest& request, std::string_view name, const std::string& value,
                   std::string_view path, std::int64_t maxAge) {
  std::string text = std::string(name) + "=" + value + "; Path=" + std::string(path) +
                     "; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Strict";
  if (request.overHttps) text += "; Secure";
  return text;
}

}  // namespace

AdminAuth::AdminAuth(RecordStore& store, AdminSettings settings)
    : store_(store),
      settings_(settings),
      throttle_(settings.loginTableSize),
      pool_(settings.loginThreads,
            settings.loginQueuePerThread * static_cast<std::size_t>(settings.loginThreads),
            settings.loginQueueWatcher) {}

std::optional<AdminAuth::SignedIn> AdminAuth::sessionOf(const HttpRequest& request) {
  auto header = request.header("Cookie");
  if (!header) return std::nullopt;
  auto value = cookieValue(*header, kSessionCookie);
  if (!value || value->empty()) return std::nullopt;
  // The store is looked up by sessionIdHash of the cookie value, as createSession stores it.
  std::string idHash = sessionIdHash(*value);
  auto session = store_.session(idHash);
  if (!session) return std::nullopt;
  // An expiry equal to now already counts as expired, and the stale row is removed by the request
  // that finds it.
  if (session->expiresAt <= nowSeconds()) {
    store_.deleteSession(idHash);
    return std::nullopt;
  }
  return SignedIn{std::move(idHash), std::move(*session)};
}

// Whether the request carries a valid "Authorization: Bearer ID.SECRET";
// nullopt when it carries no Authorization header at all.
std::optional<std::optional<RegionScope>> AdminAuth::bearerScope(const HttpRequest& request) {
  // Three states: an outer nullopt means no header, so the caller may use the session; an empty
  // inner value means a refused header; a value is the token's scope.
  constexpr std::optional<RegionScope> kRefused;
  auto header = request.header("Authorization");
  if (!header) return std::nullopt;
  if (!startsWithNoCase(*header, "bearer ")) return kRefused;
  // 7 is the length of "bearer ", matched above; spaces around the token are then dropped.
  std::string_view token = header->substr(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  auto id = apiTokenId(token);
  if (!id) return kRefused;
  auto stored = store_.apiToken(*id);
  if (!stored) return kRefused;
  if (!verifyApiToken(token, *stored)) return kRefused;
  store_.noteApiTokenUse(*id, std::time(nullptr));  // for list-tokens
  return std::optional<RegionScope>(stored->scope);
}

std::optional<RegionScope> AdminAuth::dataScope(const HttpRequest& request) {
  auto bearer = bearerScope(request);
  // Any Authorization header decides alone: a refused token gives nullopt even beside a valid
  // session cookie.
  if (bearer) return *bearer;
  auto signedIn = sessionOf(request);
  if (!signedIn) return std::nullopt;
  return signedIn->session.scope;
}

HttpResponse AdminAuth::loginPage(const HttpRequest& request) {
  return loginForm(request, 200, "", "");
}

HttpResponse AdminAuth::loginForm(const HttpRequest& request, int status, const std::string& error,
                                  const std::string& userName) {
  // Only a plain view (status 200) sends a signed-in browser on to the overview; error forms are
  // drawn regardless.
  if (status == 200 && sessionOf(request)) return redirectTo("/admin/");
  // The form's token is also kept in a cookie only this site can set; a
  // forged cross-site post cannot know it.
  std::string token = loginCookieOf(request);
  // A well-formed cookie token is reused, so two open forms carry the same token.
  if (!isRandomToken(token, kSecretBytes)) token = randomToken(kSecretBytes);
  HttpResponse response = htmlResponse(status, renderLoginPage(token, error, userName));
  // Scoped to /admin/login and lasting an hour; after that the browser drops it and a post has no
  // token to match.
  response.headers.emplace_back(
      "Set-Cookie", cookie(request, kLoginCookie, token, "/admin/login", kLoginFormSeconds));
  return response;
}

void AdminAuth::login(const HttpRequest& request, Reply reply) {
  HttpResponse refusal;
  auto form = formOf(request, refusal);
  if (!form) return reply(std::move(refusal));
  // The map's operator[] gives an empty string for a missing field.
  std::string user = (*form)["user"];
  std::string password = (*form)["password"];
  std::string cookieToken = loginCookieOf(request);
  if (!isRandomToken(cookieToken, kSecretBytes) || !sameSecret(cookieToken, (*form)["csrf"])) {
    return reply(loginForm(request, 403, "登录表单已过期，请重新输入用户名和密码。", user));
  }
  // The attempt counts now, before its hash: a burst of guesses from one
  // client is cut at the lockout, however many are still being checked.
  std::int64_t wait = throttle_.admit(request.client, nowSeconds());
  // Any positive wait answers 429 at once, without reaching the pool.
  if (wait > 0) return reply(lockedOut(request, user, wait));

  // The job copies the request, name, password and reply, since it runs after login returns; it
  // captures this, so AdminAuth must outlive queued jobs.
  auto job = [this, request, user, password, reply]() mutable {
    HttpResponse response;
    try {
      response = checkPassword(request, user, password);
    } catch (const std::exception& error) {
      logAdminEvent({{"event", "admin_error"}, {"path", "/admin/login"}, {"error", error.what()}});
      response = storeFailed();
    }
    reply(std::move(response));
  };
  // When the queue is full, the sizing in the constructor is threads times per-thread queue
  // length.
  if (pool_.tryPost(std::move(job))) return;
  // Every login thread is busy and the queue is full: say so at once.
  HttpResponse busy =
      htmlResponse(503, renderErrorPage({}, "登录繁忙", "登录请求过多，请在几秒后重试。"));
  busy.headers.emplace_back("Retry-After", "5");
  reply(std::move(busy));
}

HttpResponse AdminAuth::checkPassword(const HttpRequest& request, const std::string& user,
                                      const std::string& password) {
  bool ok = false;
  auto hash = user.empty() ? std::nullopt : store_.adminPasswordHash(user);
  if (hash) {
    ok = verifyPassword(*hash, password);
  } else {
    // With no stored hash, the password still goes through a verification call, so both branches
    // do one.
    verifyAgainstNothing(password);
  }
  if (!ok) {
    // Zero means a plain wrong-password form; a positive wait gives the lockout and a log line.
    std::int64_t wait = throttle_.secondsLocked(request.client, nowSeconds());
    if (wait == 0) return loginForm(request, 403, "用户名或密码错误。", user);
    // Someone is guessing passwords from there: the operator may want to know.
    logAdminEvent(
        {{"event", "admin_login_locked"}, {"client", ipText(request.client)}, {"seconds", wait}});
    return lockedOut(request, user, wait);
  }
  // Only a correct password clears the client's record in the throttle.
  throttle_.recordSuccess(request.client);

  std::string cookieValueText = randomToken(kSecretBytes);
  AdminSession session{user, randomToken(kSecretBytes), nowSeconds() + kSessionSeconds};
  // The browser gets the random value; the store keeps its hash, the user, a separate CSRF token
  // and an expiry 12 hours on.
  if (!store_.createSession(sessionIdHash(cookieValueText), session)) return storeFailed();
  HttpResponse response = redirectTo("/admin/");
  response.headers.emplace_back(
      "Set-Cookie", cookie(request, kSessionCookie, cookieValueText, "/admin", kSessionSeconds));
  // Max-Age 0 clears the login form's cookie now that it has served.
  response.headers.emplace_back("Set-Cookie", cookie(request, kLoginCookie, "", "/admin/login", 0));
  return response;
}

HttpResponse AdminAuth::lockedOut(const HttpRequest& request, const std::string& user,
                                  std::int64_t wait) {
  // Two minutes or more show whole minutes rounded up: 125 seconds gives (125+59)/60 = 3 分钟, while
  // 119 stays 119 秒.
  std::string when =
      wait >= 120 ? std::to_string((wait + 59) / 60) + " 分钟" : std::to_string(wait) + " 秒";
  HttpResponse response =
      loginForm(request, 429, "登录失败次数过多，请在 " + when + "后再试。", user);
  // Retry-After carries the exact seconds, whatever unit the message used.
  response.headers.emplace_back("Retry-After", std::to_string(wait));
  return response;
}

HttpResponse AdminAuth::logout(const HttpRequest& request, const SignedIn& signedIn) {
  HttpResponse refusal;
  auto form = formOf(request, refusal);
  if (!form) return refusal;
  // The post must carry the session's CSRF token, not the login form's.
  if (!sameSecret((*form)["csrf"], signedIn.session.csrfToken)) {
    return htmlResponse(
        403, renderErrorPage(signedIn.pageUser(), "请求已过期", "请回到页面后重新操作。"));
  }
  if (!store_.deleteSession(signedIn.idHash)) return storeFailed();
  HttpResponse response = redirectTo("/admin/login");
  // Max-Age 0 makes the browser drop the session cookie, whose store row is already deleted.
  response.headers.emplace_back("Set-Cookie", cookie(request, kSessionCookie, "", "/admin", 0));
  return response;
}

}  // namespace netcheck::server
