/*
 * Makes the plain-text error answers, each a UTF-8 text/plain body. A status gets either a fixed
 * one-line Chinese message or the caller's own line.
 */
#include "api/refusals.h"

namespace netcheck::server {
namespace {

std::string lineFor(int status) {
  switch (status) {
    case 400:
      return "请求格式不正确";
    case 403:
      return "仅限本机访问";
    case 404:
      return "请求的地址不存在";
    case 405:
      return "不支持该请求方法";
    case 413:
      return "上报内容过大";
    case 415:
      return "上报内容的类型必须是 JSON (application/json)";
    case 429:
      return "上报过于频繁，请稍后再试";
    case 431:
      return "请求头过大";
    case 501:
      return "不支持请求所用的传输编码 (Transfer-Encoding)";
    case 503:
      return "服务器暂时无法保存上报内容，请稍后再试";
    // Any status without its own case, 500 among them, gets the general server-error line.
    default:
      return "服务器内部错误，请稍后再试";
  }
}

}  // namespace

// Delegates so that both overloads set the same status, header and body.
HttpResponse refusal(int status) { return refusal(status, lineFor(status)); }

HttpResponse refusal(int status, std::string line) {
  HttpResponse response;
  response.status = status;
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(line);
  return response;
}

}  // namespace netcheck::server
