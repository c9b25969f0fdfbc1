// The messages of the three target kinds, the DingTalk signature, the
// rules for target URLs and the retry delays: plain values, no sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "notify/messages.h"
#include "notify/notification_sender.h"
#include "notify/notify_target.h"
#include "notify/what_to_check.h"

namespace netcheck::server {
namespace {

// Tests how notification messages are built, with plain values and no network. crossCarrierChange
// gives a fixed StateChange that most tests start from; changed() varies its verdicts, carriers
// and school. toCheck supplies the advice from whatToCheck for a private nameserver, and target()
// builds a NotifyTarget through makeNotifyTarget, failing the test if it is refused. formatMessage
// turns a target and a change into an OutgoingMessage whose url and JSON body are checked for each
// target kind. The file also covers the signature function, the StateChange encode/decode round
// trip, URL acceptance, target ids and retry delays.
StateChange crossCarrierChange() {
  StateChange change;
  change.schoolId = 7;
  change.school = "实验小学";
  change.schoolKey = "实验小学";
  change.oldVerdict = "match";
  change.newVerdict = "cross_carrier";
  change.changedAt = "2026-12-17T04:00:00Z";
  change.recentDays = 30;
  // One match and three cross_carrier records make the message say 4 records over 30 days, with
  // per-verdict counts of 1 and 3.
  change.recentVerdicts = {{"cross_carrier", 3}, {"match", 1}};
  change.publicCarrier = "电信";
  change.dnsCarriers = {"联通"};
  change.probeNameserver = "10.1.0.1";
  return change;
}

// The sentence for a probe that went to a school's own forwarder.
std::string toCheck(const StateChange& change) {
  // The kPrivate kind with its label is what makes the advice speak of the school's own DNS server
  // and its forwarding.
  return whatToCheck(change, NameserverLabel{NameserverLabel::Kind::kPrivate, "内网"});
}

NotifyTarget target(TargetKind kind, const std::string& url, const std::string& secret = "") {
  std::string why;
  auto made = makeNotifyTarget(kind, url, secret, why);
  EXPECT_TRUE(made) << why;
  // value_or lets a refused target fall back to a default one, so the test goes on and reports its
  // other failures instead of stopping at this helper.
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
  // The robot URL already has a query, so timestamp and sign are appended with '&'; the signature
  // equals the one above because timestamp and secret are the same.
  EXPECT_EQ(message.url,
            "https://oapi.dingtalk.com/robot/send?access_token=abc&timestamp=1700000000000"
            "&sign=p3mmSaboqrTvw%2BRbIf0XOH8XEn4gANlG94sZLbRF2Ts%3D");
  auto body = nlohmann::json::parse(message.body);
  EXPECT_EQ(body["msgtype"], "markdown");
  EXPECT_EQ(body["markdown"]["title"], "学校网络状态变化：实验小学：一致 → 跨运营商");
  std::string text = body["markdown"]["text"];
  // The counts line adds 3 and 1 to give 4 records; the link joins the public URL's trailing slash
  // to admin/schools and schoolId 7 without doubling the slash.
  for (const char* part : {"实验小学：一致 → 跨运营商", "近 30 天 4 条记录：一致 1，跨运营商 3",
                           "出口运营商：电信；DNS 应答来自：联通", "探测所用的 DNS：10.1.0.1",
                           "处理建议：近期 4 条记录中有 3 条跨运营商。最新一条：学校自己的 DNS "
                           "服务器 10.1.0.1（内网）把查询转发到了联通，而出口在电信。请把这台服务器的"
                           "上游（转发地址）改为电信的 DNS 服务器。",
                           "(https://report.example/admin/schools/7)"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST(MessagesTest, WeComMessageHasOnlyMarkdownContentWithinItsLimit) {
  NotifyTarget robot =
      target(TargetKind::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k");
  StateChange change = crossCarrierChange();
  // An empty oldVerdict marks a school's first record, shown as 首次记录 in place of an old state.
  change.oldVerdict.clear();
  // With an empty public URL and a timestamp of 0, the message has no link, and this kind's URL is
  // left exactly as given.
  OutgoingMessage message = formatMessage(robot, change, toCheck(change), "", 0);
  EXPECT_EQ(message.url, robot.url);
  auto body = nlohmann::json::parse(message.body);
  // The body must hold only msgtype and markdown, and markdown only content: nothing this kind
  // does not expect.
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
  // Dumping and re-accepting the content checks that the cut left well-formed text for JSON.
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
  // Each state carries both its code and its display label, and recent_counts is keyed by code.
  EXPECT_EQ(body["old_state"], (nlohmann::json{{"code", "match"}, {"label", "一致"}}));
  EXPECT_EQ(body["new_state"], (nlohmann::json{{"code", "cross_carrier"}, {"label", "跨运营商"}}));
  EXPECT_EQ(body["recent_days"], 30);
  EXPECT_EQ(body["recent_counts"], (nlohmann::json{{"cross_carrier", 3}, {"match", 1}}));
  EXPECT_EQ(body["public_carrier"], "电信");
  EXPECT_EQ(body["dns_carriers"], nlohmann::json::array({"联通"}));
  EXPECT_EQ(body["probe_dns"], "10.1.0.1");
  // The public URL has no trailing slash here, and the link still gets exactly one slash before
  // admin.
  EXPECT_EQ(body["link"], "https://report.example/admin/schools/7");
  EXPECT_NE(body["what_to_check"].get<std::string>().find(
                "请把这台服务器的上游（转发地址）改为电信的 DNS 服务器"),
            std::string::npos);
}

// The robots' lines for each kind of change, as the operator reads them in
// the group chat: the time in the pages' zone, the pages' words, no
// "unknown carrier" for a probe without an answer, and a recovery said to be one.
struct MessageCase {
  const char* name;
  StateChange change;
  std::vector<std::string> lines;    // each a whole line of the markdown
  std::vector<std::string> absent;  // parts that must not appear
};

StateChange changed(std::string oldVerdict, std::string newVerdict,
                    std::vector<std::string> dnsCarriers, std::string school = "实验小学") {
  StateChange change = crossCarrierChange();
  change.school = std::move(school);
  change.oldVerdict = std::move(oldVerdict);
  change.newVerdict = std::move(newVerdict);
  change.dnsCarriers = std::move(dnsCarriers);
  // The new verdict is counted once and match twice, so most cases speak of 3 recent records with
  // 1 of the new kind.
  change.recentVerdicts = {{change.newVerdict, 1}, {"match", 2}};
  return change;
}

TEST(MessagesTest, EachChangeReadsAsTheOperatorExpects) {
  // An 80-character name; the title keeps 60 characters and an ellipsis, and the full name must
  // not appear anywhere.
  const std::string longName(80, 'x');
  const MessageCase cases[] = {
      {"cross carrier",
       changed("match", "cross_carrier", {"联通"}),
       {"### 学校网络状态变化：实验小学：一致 → 跨运营商", "- 时间：2026-12-17 12:00 +08:00（北京时间）",
        "- 出口运营商：电信；DNS 应答来自：联通", "- 探测所用的 DNS：10.1.0.1"},
       {"公网运营商", "要检查的", "未知"}},
      {"probe failed",
       changed("match", "probe_failed", {}),
       {"- 出口运营商：电信；没有收到 DNS 应答",
        "- 处理建议：近期 3 条记录中有 1 条探测失败。最新一条的探测没有收到 DNS 应答：学校自己的 "
        "DNS 服务器 10.1.0.1（内网）没有回答。请检查它是否在运行、能否向上游转发查询。"},
       {"DNS 回答的运营商", "未知"}},
      {"fake address",
       changed("match", "fake_ip", {}),
       {"- 出口运营商：电信；DNS 应答：代理软件的虚假地址"},
       {"未知"}},
      {"recovered",
       changed("cross_carrier", "match", {"电信"}),
       {"### 学校网络状态变化：实验小学：跨运营商 → 一致",
        "- 已恢复正常：DNS 应答来自电信，与出口运营商一致。"},
       {"要检查的", "处理建议", "无需处理"}},
      {"long name",
       changed("match", "cross_carrier", {"联通"}, longName),
       {"### 学校网络状态变化：" + std::string(60, 'x') + "…：一致 → 跨运营商"},
       {longName}},
  };
  NotifyTarget robot =
      target(TargetKind::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k");
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The display time is passed in, so the time line is fixed text rather than depending on the
    // clock.
    OutgoingMessage message = formatMessage(robot, c.change, toCheck(c.change), "", 0,
                                            "2026-12-17 12:00 +08:00（北京时间）");
    std::string content = nlohmann::json::parse(message.body)["markdown"]["content"];
    std::vector<std::string> lines;
    // Unlike a newline-terminated split, the last line is kept even without a trailing newline,
    // since markdown content need not end in one.
    for (std::size_t start = 0; start < content.size();) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      lines.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    // Expected lines must match a whole line, so text found only inside a longer line does not
    // pass.
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                          << content;
    }
    // Absent parts are checked as substrings anywhere in the content, not just as whole lines.
    for (const std::string& part : c.absent) {
      EXPECT_EQ(content.find(part), std::string::npos) << part << "\n" << content;
    }
  }
}

TEST(MessagesTest, StateChangeSurvivesTheOutbox) {
  StateChange change = crossCarrierChange();
  // Encoding then decoding must give back the lists and fields unchanged; decoding fails on a
  // wrong field type or on text that is not JSON.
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
  // https is accepted for any host; plain http only for loopback addresses in IPv4 and IPv6, and
  // localhost; a host name that merely begins with a loopback address is refused.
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
      // Each refusal explains itself with a message that starts with the option's name.
      EXPECT_EQ(why.rfind("--notify: ", 0), 0u) << why;
    }
  }
}

TEST(NotifyTargetTest, IdIsStableAndHoldsNoPartOfTheUrl) {
  std::string url = "https://oapi.dingtalk.com/robot/send?access_token=secret-token";
  NotifyTarget a = target(TargetKind::kDingTalk, url, "s1");
  NotifyTarget b = target(TargetKind::kDingTalk, url, "s2");
  NotifyTarget c = target(TargetKind::kWeCom, url);
  // Same kind and URL with different secrets give the same id, so the secret plays no part in it;
  // changing the kind changes the id.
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
  // The delay is firstRetry doubled per further attempt, capped at longestRetry: attempt 7 gives
  // 30 × 64 = 1920 s, and attempt 8 would give 3840 s, so it is capped to 3600 s.
  const std::pair<int, long> cases[] = {{1, 30}, {2, 60}, {3, 120}, {7, 1920}, {8, 3600}, {9, 3600}};
  for (auto [attempts, seconds] : cases) {
    EXPECT_EQ(NotificationSender::retryDelay(settings, attempts).count(), seconds) << attempts;
  }
}

}  // namespace
}  // namespace netcheck::server
