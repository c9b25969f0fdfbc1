/*
 * Builds the HTTP responses of the admin side. Each builder sets the status, content type and
 * no-store caching, then passes the response through withSecurityHeaders, which appends the policy
 * and nosniff. The two error builders render the shared error page with an empty user.
 */
#include "admin/responses.h"

#include "admin/pages.h"

namespace netcheck::server {
namespace {

// Nothing loads by default. Styles and images come only from the same origin, and forms post only
// to it. The page cannot be framed, and no base element is allowed.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

}  // namespace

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

// Allow is appended after wrapping, so the answer carries both security headers and Allow.
HttpResponse methodNotAllowed(const char* allow) {
  HttpResponse response =
      htmlResponse(405, renderErrorPage({}, "不支持的请求方法", "此地址不接受这种请求。"));
  response.headers.emplace_back("Allow", allow);
  return response;
}

}  // namespace netcheck::server
