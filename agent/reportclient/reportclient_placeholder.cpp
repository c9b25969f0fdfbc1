// Replaced by the real report client.
#include "reportclient/https_client.h"
#include "reportclient/reportclient.h"
namespace netcheck {
// Stub report client that links without networking: it finds no public address, returns a fixed
// failure line for submission, and joins URLs.
struct HttpsClient::Impl {};
HttpsClient::HttpsClient(std::string) {}
HttpsClient::~HttpsClient() = default;
std::string getPublicIP(HttpsClient&, std::string_view) { return {}; }
std::string submitReport(HttpsClient&, std::string_view, const ClientData&) {
  return "上报失败: 连接服务器错误 (not built yet)\n";
}
std::string exchangeURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}
}  // namespace netcheck
