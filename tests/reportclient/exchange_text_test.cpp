/*
 * Checks how exchangeURL joins a base URL and an API path, and the exact result lines the report
 * client prints or embeds in its failures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "reportclient/failure_text.h"
#include "reportclient/reportclient.h"

namespace netcheck {
namespace {

TEST(ExchangeURLTest, DropsEveryTrailingSlashBeforeThePath) {
  // The base loses all of its trailing slashes, but keeps any path of its own, before the path is
  // appended. A base with no slash needs no change.
  EXPECT_EQ(exchangeURL("https://report.netcheck.example/", "/api/ip"),
            "https://report.netcheck.example/api/ip");
  EXPECT_EQ(exchangeURL("https://report.netcheck.example///", "/api/client_submit"),
            "https://report.netcheck.example/api/client_submit");
  EXPECT_EQ(exchangeURL("https://h.example/base/", "/api/ip"), "https://h.example/base/api/ip");
  EXPECT_EQ(exchangeURL("https://h.example", "/api/ip"), "https://h.example/api/ip");
}

TEST(OutcomeLineTest, LinesAreExact) {
  EXPECT_EQ(submissionAcceptedLine(), "上报成功！感谢您的配合。\n");
  EXPECT_EQ(submissionRefusedLine(500, "busy"),
            "上报失败, 服务端返回异常状态码: 500, 信息: busy\n");
  EXPECT_EQ(submissionRefusedLine(400, ""), "上报失败, 服务端返回异常状态码: 400, 信息: \n");
  // The server's message is inserted as it is, embedded NUL and line feed included, with one line
  // feed after it.
  EXPECT_EQ(
      submissionRefusedLine(503, std::string("a\0b\n", 4)),
      std::string("上报失败, 服务端返回异常状态码: 503, 信息: ") + std::string("a\0b\n", 4) + "\n");
  EXPECT_EQ(
      submissionFailedLine("https://h.example/api/client_submit", "stopped after 10 redirects"),
      "上报失败: 连接服务器错误 (Post \"https://h.example/api/client_submit\": stopped "
      "after 10 redirects)\n");
  EXPECT_EQ(replyStallCause(std::chrono::seconds(60)),
            "nothing received from the server for 60 seconds");
}

}  // namespace
}  // namespace netcheck
