#include "admin/admin_handler.h"

#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "admin/credentials.h"
#include "admin/csv_export.h"
#include "admin/form_fields.h"
#include "admin/login_throttle.h"
#include "admin/pages.h"
#include "admin/record_json.h"
#include "admin/templates.h"
#include "commands/options.h"
#include "common/ip_address.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kSessionCookie = "netcheck_session";
constexpr std::string_view kLoginCookie = "netcheck_login";
constexpr std::int64_t kSessionSeconds = 12 * 60 * 60;
constexpr std::int64_t kLoginFormSeconds = 60 * 60;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMaxFormBytes = 16 * 1024;
constexpr std::size_t kMaxSearchBytes = 200;
constexpr int kPageRecords = 100;
constexpr long long kMaxApiLimit = 1000;

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

bool isKnownVerdict(std::string_view verdict) {
  for (auto known : kVerdicts) {
    if (known == verdict) return true;
  }
  return false;
}

std::string knownVerdictList() {
  std::string list;
  for (auto known : kVerdicts) {
    if (!list.empty()) list += ", ";
    list += known;
  }
  return list;
}

// One JSON line on standard error, as the request log is.
void logEvent(const nlohmann::json& line) {
  std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

HttpResponse withSecurityHeaders(HttpResponse response) {
  response.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

HttpResponse htmlResponse(int status, std::string html) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(html);
  return withSecurityHeaders(std::move(response));
}

HttpResponse jsonResponse(int status, std::string json) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(json);
  return withSecurityHeaders(std::move(response));
}

HttpResponse redirectTo(std::string location) {
  HttpResponse response;
  response.status = 303;
  response.headers.emplace_back("Location", std::move(location));
  response.headers.emplace_back("Cache-Control", "no-store");
  return withSecurityHeaders(std::move(response));
}

HttpResponse storeFailed() {
  return htmlResponse(503, renderErrorPage({}, "暂时无法访问", "数据库暂时无法访问，请稍后再试。"));
}

HttpResponse methodNotAllowed(const char* allow) {
  HttpResponse response =
      htmlResponse(405, renderErrorPage({}, "不支持的请求方法", "此地址不接受这种请求。"));
  response.headers.emplace_back("Allow", allow);
  return response;
}

// A parsed query string, or why it could not be read.
struct QueryFields {
  std::map<std::string, std::string> fields;
  bool ok = true;

  // The value of `name`; absent when missing or empty (an empty form field).
  std::optional<std::string> get(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
};

QueryFields queryFields(const HttpRequest& request) {
  QueryFields query;
  auto mark = request.target.find('?');
  if (mark == std::string::npos) return query;
  auto parsed = parseFormBody(std::string_view(request.target).substr(mark + 1));
  if (!parsed) {
    query.ok = false;
    return query;
  }
  query.fields = std::move(*parsed);
  return query;
}

// A positive id in a path such as "/admin/records/12".
std::optional<std::int64_t> pathId(std::string_view path, std::string_view prefix) {
  if (!startsWith(path, prefix)) return std::nullopt;
  auto number = parseNumber(std::string(path.substr(prefix.size())), 1, INT64_MAX);
  if (!number) return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

class AdminService {
 public:
  AdminService(RecordStore& store, AdminSettings settings) : store_(store), settings_(settings) {}

  HttpResponse handle(const HttpRequest& request) {
    std::string_view path = request.path();
    if (path == "/admin") return redirectTo("/admin/");
    if (path == "/admin/static/admin.css") return stylesheet(request);
    if (path == "/admin/login") {
      if (request.method == "GET") return loginForm(request, 200, "", "");
      if (request.method == "POST") return login(request);
      return methodNotAllowed("GET, POST");
    }
    if (startsWith(path, "/admin/api/") || path == "/admin/export.csv") return dataApi(request);

    auto signedIn = sessionOf(request);
    if (!signedIn) return redirectTo("/admin/login");
    PageUser user{signedIn->session.user, signedIn->session.csrfToken};
    if (path == "/admin/logout") {
      if (request.method != "POST") return methodNotAllowed("POST");
      return logout(request, *signedIn);
    }
    if (request.method != "GET") return methodNotAllowed("GET");
    if (path == "/admin/") return overview(request, user);
    if (auto id = pathId(path, "/admin/schools/")) return schoolPage(request, user, *id);
    if (auto id = pathId(path, "/admin/records/")) return recordPage(user, *id);
    return notFound(user);
  }

 private:
  struct SignedIn {
    std::string idHash;
    AdminSession session;
  };

  std::string cookie(std::string_view name, const std::string& value, std::string_view path,
                     std::int64_t maxAge) const {
    std::string text = std::string(name) + "=" + value + "; Path=" + std::string(path) +
                       "; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Strict";
    if (settings_.secureCookies) text += "; Secure";
    return text;
  }

  static std::string loginCookieOf(const HttpRequest& request) {
    auto header = request.header("Cookie");
    if (!header) return "";
    return cookieValue(*header, kLoginCookie).value_or("");
  }

  std::optional<SignedIn> sessionOf(const HttpRequest& request) {
    auto header = request.header("Cookie");
    if (!header) return std::nullopt;
    auto value = cookieValue(*header, kSessionCookie);
    if (!value || value->empty()) return std::nullopt;
    std::string idHash = sessionIdHash(*value);
    auto session = store_.session(idHash);
    if (!session) return std::nullopt;
    if (session->expiresAt <= nowSeconds()) {
      store_.deleteSession(idHash);
      return std::nullopt;
    }
    return SignedIn{std::move(idHash), std::move(*session)};
  }

  // Whether the request carries a valid "Authorization: Bearer ID.SECRET".
  // nullopt when it carries no bearer token at all.
  std::optional<bool> bearerAllows(const HttpRequest& request) {
    auto header = request.header("Authorization");
    if (!header) return std::nullopt;
    if (!startsWithNoCase(*header, "bearer ")) return false;
    std::string_view token = header->substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    auto id = apiTokenId(token);
    if (!id) return false;
    auto stored = store_.apiToken(*id);
    if (!stored) return false;
    if (!verifyApiToken(token, *stored)) return false;
    store_.noteApiTokenUse(*id, std::time(nullptr));  // for list-tokens
    return true;
  }

  HttpResponse stylesheet(const HttpRequest& request) {
    if (request.method != "GET") return methodNotAllowed("GET");
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/css; charset=utf-8");
    response.headers.emplace_back("Cache-Control", "max-age=3600");
    response.body = std::string(adminTemplate("admin.css"));
    return withSecurityHeaders(std::move(response));
  }

  HttpResponse loginForm(const HttpRequest& request, int status, const std::string& error,
                         const std::string& userName) {
    if (status == 200 && sessionOf(request)) return redirectTo("/admin/");
    // The form's token is also kept in a cookie only this site can set; a
    // forged cross-site post cannot know it.
    std::string token = loginCookieOf(request);
    if (!isRandomToken(token, kSecretBytes)) token = randomToken(kSecretBytes);
    HttpResponse response = htmlResponse(status, renderLoginPage(token, error, userName));
    response.headers.emplace_back("Set-Cookie",
                                  cookie(kLoginCookie, token, "/admin/login", kLoginFormSeconds));
    return response;
  }

  std::optional<std::map<std::string, std::string>> formOf(const HttpRequest& request,
                                                           HttpResponse& refusal) {
    auto type = request.header("Content-Type");
    if (!type || !startsWithNoCase(*type, "application/x-www-form-urlencoded")) {
      refusal = htmlResponse(415, renderErrorPage({}, "无法处理的请求", "表单格式不正确。"));
      return std::nullopt;
    }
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

  HttpResponse login(const HttpRequest& request) {
    HttpResponse refusal;
    auto form = formOf(request, refusal);
    if (!form) return refusal;
    const std::string& user = (*form)["user"];
    const std::string& password = (*form)["password"];
    std::string cookieToken = loginCookieOf(request);
    if (!isRandomToken(cookieToken, kSecretBytes) || !sameSecret(cookieToken, (*form)["csrf"])) {
      return loginForm(request, 403, "登录表单已过期，请重新输入用户名和密码。", user);
    }

    std::string address = ipText(request.client);
    std::int64_t wait = throttle_.secondsLocked(address, nowSeconds());
    if (wait > 0) return lockedOut(request, user, wait);

    bool ok = false;
    auto hash = user.empty() ? std::nullopt : store_.adminPasswordHash(user);
    if (hash) {
      ok = verifyPassword(*hash, password);
    } else {
      verifyAgainstNothing(password);
    }
    if (!ok) {
      throttle_.recordFailure(address, nowSeconds());
      wait = throttle_.secondsLocked(address, nowSeconds());
      if (wait == 0) return loginForm(request, 403, "用户名或密码错误。", user);
      // Someone is guessing passwords from there: the operator may want to know.
      logEvent({{"event", "admin_login_locked"}, {"client", address}, {"seconds", wait}});
      return lockedOut(request, user, wait);
    }
    throttle_.recordSuccess(address);

    std::string cookieValueText = randomToken(kSecretBytes);
    AdminSession session{user, randomToken(kSecretBytes), nowSeconds() + kSessionSeconds};
    if (!store_.createSession(sessionIdHash(cookieValueText), session)) return storeFailed();
    HttpResponse response = redirectTo("/admin/");
    response.headers.emplace_back(
        "Set-Cookie", cookie(kSessionCookie, cookieValueText, "/admin", kSessionSeconds));
    response.headers.emplace_back("Set-Cookie", cookie(kLoginCookie, "", "/admin/login", 0));
    return response;
  }

  HttpResponse lockedOut(const HttpRequest& request, const std::string& user, std::int64_t wait) {
    std::string when =
        wait >= 120 ? std::to_string((wait + 59) / 60) + " 分钟" : std::to_string(wait) + " 秒";
    HttpResponse response =
        loginForm(request, 429, "登录失败次数过多，请在 " + when + "后再试。", user);
    response.headers.emplace_back("Retry-After", std::to_string(wait));
    return response;
  }

  HttpResponse logout(const HttpRequest& request, const SignedIn& signedIn) {
    HttpResponse refusal;
    auto form = formOf(request, refusal);
    if (!form) return refusal;
    if (!sameSecret((*form)["csrf"], signedIn.session.csrfToken)) {
      PageUser user{signedIn.session.user, signedIn.session.csrfToken};
      return htmlResponse(403, renderErrorPage(user, "请求已过期", "请回到页面后重新操作。"));
    }
    if (!store_.deleteSession(signedIn.idHash)) return storeFailed();
    HttpResponse response = redirectTo("/admin/login");
    response.headers.emplace_back("Set-Cookie", cookie(kSessionCookie, "", "/admin", 0));
    return response;
  }

  HttpResponse badPage(const PageUser& user, const std::string& message) {
    return htmlResponse(400, renderErrorPage(user, "筛选条件有误", message));
  }

  HttpResponse notFound(const PageUser& user) {
    return htmlResponse(404, renderErrorPage(user, "找不到页面", "没有这个页面或记录。"));
  }

  HttpResponse overview(const HttpRequest& request, const PageUser& user) {
    QueryFields query = queryFields(request);
    if (!query.ok) return badPage(user, "地址中的参数无法解析。");
    SchoolQuery filters;
    filters.verdict = query.get("verdict");
    filters.carrier = query.get("carrier");
    filters.search = query.get("q");
    if (filters.verdict && !isKnownVerdict(*filters.verdict)) {
      return badPage(user, "没有这种判定。");
    }
    if ((filters.search && filters.search->size() > kMaxSearchBytes) ||
        (filters.carrier && filters.carrier->size() > kMaxSearchBytes)) {
      return badPage(user, "筛选内容过长。");
    }
    std::int64_t page = 1;
    if (auto text = query.get("page")) {
      auto number = parseNumber(*text, 1, 1000000);
      if (!number) return badPage(user, "页码必须是正整数。");
      page = *number;
    }
    return htmlResponse(200, renderOverviewPage(user, store_.schools(filters), filters, page));
  }

  HttpResponse schoolPage(const HttpRequest& request, const PageUser& user, std::int64_t id) {
    QueryFields query = queryFields(request);
    if (!query.ok) return badPage(user, "地址中的参数无法解析。");
    auto school = store_.school(id);
    if (!school) return notFound(user);
    RecordQuery recordQuery;
    recordQuery.schoolKey = school->schoolKey;
    recordQuery.limit = kPageRecords + 1;
    if (auto before = query.get("before")) {
      auto number = parseNumber(*before, 1, INT64_MAX);
      if (!number) return badPage(user, "before 必须是正整数。");
      recordQuery.before = *number;
    }
    auto records = store_.records(recordQuery);
    std::optional<std::int64_t> next;
    if (records.size() > static_cast<std::size_t>(kPageRecords)) {
      records.resize(kPageRecords);
      next = records.back().id;
    }
    return htmlResponse(200, renderSchoolPage(user, *school, records, next));
  }

  HttpResponse recordPage(const PageUser& user, std::int64_t id) {
    auto record = store_.record(id);
    if (!record) return notFound(user);
    return htmlResponse(200, renderRecordPage(user, *record));
  }

  HttpResponse dataApi(const HttpRequest& request) {
    auto bearer = bearerAllows(request);
    bool allowed = bearer ? *bearer : sessionOf(request).has_value();
    if (!allowed) {
      HttpResponse response =
          jsonResponse(401, errorJSON("sign in or send Authorization: Bearer TOKEN"));
      response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"netcheck admin\"");
      return response;
    }
    if (request.method != "GET") {
      HttpResponse response = jsonResponse(405, errorJSON("only GET is allowed here"));
      response.headers.emplace_back("Allow", "GET");
      return response;
    }
    std::string_view path = request.path();
    if (path == "/admin/api/records") return apiRecords(request);
    if (path == "/admin/api/schools") return apiSchools(request);
    if (path == "/admin/export.csv") return exportCsv();
    return jsonResponse(404, errorJSON("no such API path"));
  }

  HttpResponse apiRecords(const HttpRequest& request) {
    QueryFields query = queryFields(request);
    if (!query.ok) return jsonResponse(400, errorJSON("the query string has a bad percent escape"));
    RecordQuery recordQuery;
    recordQuery.schoolKey = query.get("school");
    recordQuery.verdict = query.get("verdict");
    if (recordQuery.verdict && !isKnownVerdict(*recordQuery.verdict)) {
      return jsonResponse(400, errorJSON("verdict must be one of " + knownVerdictList()));
    }
    long long limit = 100;
    if (auto text = query.get("limit")) {
      auto number = parseNumber(*text, 1, kMaxApiLimit);
      if (!number)
        return jsonResponse(400, errorJSON("limit must be a whole number from 1 to 1000"));
      limit = *number;
    }
    if (auto text = query.get("before")) {
      auto number = parseNumber(*text, 1, INT64_MAX);
      if (!number) return jsonResponse(400, errorJSON("before must be a positive record id"));
      recordQuery.before = *number;
    }
    // One more than asked tells whether another page follows.
    recordQuery.limit = static_cast<int>(limit) + 1;
    auto records = store_.records(recordQuery);
    std::optional<std::int64_t> next;
    if (records.size() > static_cast<std::size_t>(limit)) {
      records.resize(static_cast<std::size_t>(limit));
      next = records.back().id;
    }
    return jsonResponse(200, recordsJSON(records, next));
  }

  HttpResponse apiSchools(const HttpRequest& request) {
    QueryFields query = queryFields(request);
    if (!query.ok) return jsonResponse(400, errorJSON("the query string has a bad percent escape"));
    SchoolQuery filters;
    filters.verdict = query.get("verdict");
    filters.carrier = query.get("carrier");
    filters.search = query.get("q");
    if (filters.verdict && !isKnownVerdict(*filters.verdict)) {
      return jsonResponse(400, errorJSON("verdict must be one of " + knownVerdictList()));
    }
    return jsonResponse(200, schoolsJSON(store_.schools(filters)));
  }

  HttpResponse exportCsv() {
    HttpResponse response;
    response.bodySource = csvExportSource(store_);
    response.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"netcheck-records.csv\"");
    response.headers.emplace_back("Cache-Control", "no-store");
    return withSecurityHeaders(std::move(response));
  }

  RecordStore& store_;
  AdminSettings settings_;
  LoginThrottle throttle_;
};

}  // namespace

Handler makeAdminHandler(RecordStore& store, AdminSettings settings) {
  initCredentials();
  auto service = std::make_shared<AdminService>(store, settings);
  return [service](const HttpRequest& request, Reply reply) {
    HttpResponse response;
    try {
      response = service->handle(request);
    } catch (const std::exception& error) {
      // The store failed (or a page could not be drawn): say so and keep serving.
      logEvent({{"event", "admin_error"},
                {"path", std::string(request.path())},
                {"error", error.what()}});
      response = storeFailed();
    }
    reply(std::move(response));
  };
}

}  // namespace netcheck::server
