/*
 * Builds the outcome lines printed after a submission and the cause texts that fill the failed
 * line. Outcome lines end in a line feed; causes do not, since submissionFailedLine wraps them.
 * Timeout causes render their limit through durationText.
 */
#include "reportclient/failure_text.h"

#include <string>

namespace netcheck {

std::string submissionAcceptedLine() { return "上报成功！感谢您的配合。\n"; }

std::string submissionRefusedLine(int status, std::string_view body) {
  // The status and the server's body are appended as they are, with no length bound on the body.
  std::string line = "上报失败, 服务端返回异常状态码: " + std::to_string(status) + ", 信息: ";
  line += body;
  line += '\n';
  return line;
}

std::string submissionFailedLine(std::string_view lastURL, std::string_view cause) {
  std::string line = "上报失败: 连接服务器错误 (Post \"";
  line += lastURL;
  line += "\": ";
  line += cause;
  line += ")\n";
  return line;
}

std::string redirectLimitCause() { return "stopped after 10 redirects"; }

std::string insecureRedirectCause(std::string_view target) {
  std::string cause = "refused to follow a redirect to a URL that is not https: \"";
  cause += target;
  cause += '"';
  return cause;
}

std::string handshakeTimeoutCause() { return "TLS handshake timeout"; }

namespace {

// "30 seconds", or "1500 milliseconds" when not whole seconds.
std::string durationText(std::chrono::milliseconds limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // The seconds count truncates, so 1500 ms gives 1, and 1000 differs from 1500, giving "1500
  // milliseconds"; 30000 ms gives "30 seconds".
  if (seconds * 1000 == limit.count()) return std::to_string(seconds) + " seconds";
  return std::to_string(limit.count()) + " milliseconds";
}

}  // namespace

std::string connectTimeoutCause(std::chrono::milliseconds limit) {
  return "no connection to the server within " + durationText(limit);
}

std::string replyStallCause(std::chrono::milliseconds limit) {
  return "nothing received from the server for " + durationText(limit);
}

}  // namespace netcheck
