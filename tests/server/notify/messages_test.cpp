// The messages of the three target kinds, the DingTalk signature, the
// rules for target URLs and the retry delays: plain values, no sockets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notify/messages.h"
#include "notify/notification_sender.h"
#include "notify/notify_target.h"
#include "notify/what_to_check.h"

namespace netcheck::server {
namespace {

StateChange crossCarrierChange() {
  StateChange change;
  change.schoolId = 7;
  change.school = "实验小学";
  change.schoolKey = "实验小学";
  change.oldVerdict = "match";
  change.newVerdict = "cross_carrier";
  change.changedAt = "2026-12-17T04:00:00Z";
  change.recentDays = 30;
  change.recentVerdicts = {{"cross_carrier", 3}, {"match", 1}};
  change.publicCarrier = "电信";
  change.dnsCarriers = {"联通"};
  change.probeNameserver = "10.1.0.1";
  return change;
}

// The sentence for a probe that went to a school's own forwarder.
std::string toCheck(const StateChange& change) {
  return whatToCheck(change, NameserverLabel{NameserverLabel::Kind::kPrivate, "内网"});
}

NotifyTarget target(TargetKind kind, const std::string& url, const std::string& secret = "") {
  std::string why;
  auto made = makeNotifyTarget(kind, url, secret, why);
  EXPECT_TRUE(made) << why;
  return made.value_or(NotifyTarget{});
}

TEST(DingTalkSignatureTest, MatchesTheDocumentedComputation) {
  // HMAC-SHA256 of "1700000000000\nSEC0123456789abcdef+/=" keyed with the
  // secret, Base64, then URL-encoded (computed with Python's hmac module).
  EXPECT_EQ(dingTalkSignature(1700000000000, "SEC0123456789abcdef+/="),
            "p3mmSaboqrTvw%2BRbIf0XOH8XEn4gANlG94sZLbRF2Ts%3D");
}

TEST(MessagesTest, DingTalkUrlIsSignedAndTheTextIsMarkdown) {
  NotifyTarget robot = target(TargetKind::kDingTalk,
                              "https://oapi.dingtalk.com/robot/send?access_token=abc",
                              "SEC0123456789abcdef+/=");
  OutgoingMessage message =
      formatMessage(robot, crossCarrierChange(), toCheck(crossCarrierChange()),
                    "https://report.example/", 1700000000000);
  EXPECT_EQ(message.url,
            "https://oapi.dingtalk.com/robot/send?access_token=abc&timestamp=1700000000000"
            "&sign=p3mmSaboqrTvw%2BRbIf0XOH8XEn4gANlG94sZLbRF2Ts%3D");
  auto body = nlohmann::json::parse(message.body);
  EXPECT_EQ(body["msgtype"], "markdown");
  EXPECT_EQ(body["markdown"]["title"], "学校网络状态变化：实验小学：一致 → 跨运营商");
  std::string text = body["markdown"]["text"];
  for (const char* part : {"实验小学：一致 → 跨运营商", "近 30 天 4 条记录：一致 1，跨运营商 3",
                           "公网运营商：电信；DNS 回答的运营商：联通", "探测所用的 DNS：10.1.0.1",
                           "要检查的：近期 4 条记录中有 3 条跨运营商：公网出口在电信，DNS 应答却来自"
                           "联通，经 10.1.0.1（内网地址，学校自己的转发器）。请把这台转发器的上游改为"
                           "电信的 DNS 服务器。",
                           "(https://report.example/admin/schools/7)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(MessagesTest, WeComMessageHasOnlyMarkdownContentWithinItsLimit) {
  NotifyTarget robot =
      target(TargetKind::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k");
  StateChange change = crossCarrierChange();
  change.oldVerdict.clear();
  OutgoingMessage message = formatMessage(robot, change, toCheck(change), "", 0);
  EXPECT_EQ(message.url, robot.url);
  auto body = nlohmann::json::parse(message.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body["msgtype"], "markdown");
  ASSERT_EQ(body["markdown"].size(), 1u);
  std::string content = body["markdown"]["content"];
  EXPECT_NE(content.find("实验小学：首次记录 → 跨运营商"), std::string::npos) << content;
  EXPECT_EQ(content.find("admin/schools"), std::string::npos) << "no link without --public-url";

  // A long school name is cut at a character boundary within 4096 bytes.
  change.school = std::string(3000, 'x') + std::string(600, 'y') + "学校学校学校学校";
  content = nlohmann::json::parse(formatMessage(robot, change, toCheck(change), "", 0).body)["markdown"]["content"];
  EXPECT_LE(content.size(), 4096u);
  EXPECT_TRUE(nlohmann::json::accept(nlohmann::json(content).dump()));
}

TEST(MessagesTest, WebhookCarriesCodesLabelsCountsCarriersAndTheLink) {
  NotifyTarget hook = target(TargetKind::kWebhook, "https://hooks.example/netcheck");
  OutgoingMessage message =
      formatMessage(hook, crossCarrierChange(), toCheck(crossCarrierChange()),
                    "https://report.example", 1);
  EXPECT_EQ(message.url, hook.url);
  auto body = nlohmann::json::parse(message.body);
  EXPECT_EQ(body["school"], "实验小学");
  EXPECT_EQ(body["school_key"], "实验小学");
  EXPECT_EQ(body["old_state"], (nlohmann::json{{"code", "match"}, {"label", "一致"}}));
  EXPECT_EQ(body["new_state"], (nlohmann::json{{"code", "cross_carrier"}, {"label", "跨运营商"}}));
  EXPECT_EQ(body["recent_days"], 30);
  EXPECT_EQ(body["recent_counts"], (nlohmann::json{{"cross_carrier", 3}, {"match", 1}}));
  EXPECT_EQ(body["public_carrier"], "电信");
  EXPECT_EQ(body["dns_carriers"], nlohmann::json::array({"联通"}));
  EXPECT_EQ(body["probe_dns"], "10.1.0.1");
  EXPECT_EQ(body["link"], "https://report.example/admin/schools/7");
  EXPECT_NE(body["what_to_check"].get<std::string>().find("请把这台转发器的上游改为电信的 DNS 服务器"),
            std::string::npos);
}

TEST(MessagesTest, StateChangeSurvivesTheOutbox) {
  StateChange change = crossCarrierChange();
  auto back = decodeStateChange(encodeStateChange(change));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->school, change.school);
  EXPECT_EQ(back->recentVerdicts, change.recentVerdicts);
  EXPECT_EQ(back->dnsCarriers, change.dnsCarriers);
  EXPECT_EQ(back->probeNameserver, change.probeNameserver);
  EXPECT_FALSE(decodeStateChange("{\"school\":1}"));
  EXPECT_FALSE(decodeStateChange("not json"));
}

TEST(NotifyTargetTest, HttpsEverywhereHttpOnlyToLoopback) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://oapi.dingtalk.com/robot/send?access_token=x", true},
      {"https://hooks.example:8443/a", true},
      {"http://127.0.0.1:9000/hook", true},
      {"http://127.8.9.10/hook", true},
      {"http://[::1]:9000/hook", true},
      {"http://localhost:9000/hook", true},
      {"http://hooks.example/hook", false},
      {"http://198.51.100.7/hook", false},
      {"http://127.0.0.1.example/hook", false},
      {"ftp://127.0.0.1/hook", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string why;
    auto made = makeNotifyTarget(TargetKind::kWebhook, c.url, "", why);
    EXPECT_EQ(made.has_value(), c.accepted) << c.url << ": " << why;
    if (!made) {
      EXPECT_EQ(why.rfind("--notify: ", 0), 0u) << why;
    }
  }
}

TEST(NotifyTargetTest, IdIsStableAndHoldsNoPartOfTheUrl) {
  std::string url = "https://oapi.dingtalk.com/robot/send?access_token=secret-token";
  NotifyTarget a = target(TargetKind::kDingTalk, url, "s1");
  NotifyTarget b = target(TargetKind::kDingTalk, url, "s2");
  NotifyTarget c = target(TargetKind::kWeCom, url);
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, c.id);
  EXPECT_EQ(a.id.rfind("dingtalk-", 0), 0u);
  EXPECT_EQ(a.id.find("secret-token"), std::string::npos);
  EXPECT_EQ(a.host, "oapi.dingtalk.com");
}

TEST(RetryDelayTest, DoublesUpToTheLongest) {
  SenderSettings settings;
  settings.firstRetry = std::chrono::seconds(30);
  settings.longestRetry = std::chrono::seconds(3600);
  const std::pair<int, long> cases[] = {{1, 30}, {2, 60}, {3, 120}, {7, 1920}, {8, 3600}, {9, 3600}};
  for (auto [attempts, seconds] : cases) {
    EXPECT_EQ(NotificationSender::retryDelay(settings, attempts).count(), seconds) << attempts;
  }
}

}  // namespace
}  // namespace netcheck::server
