#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tls_server/test_certificates.h"
#include "tls_server/tls_test_server.h"

namespace netcheck::testing {

// The three targets on loopback, over HTTPS with a test CA: a generic
// webhook at /webhook, a DingTalk robot at /dingtalk (it checks the signed
// URL as DingTalk does, with the secret given) and a WeCom robot at /wecom
// (it checks the markdown message's shape). Like the real robots, the two
// answer 200 with a nonzero errcode to what they refuse.
class RobotReceiver {
 public:
  explicit RobotReceiver(std::string dingTalkSecret);
  ~RobotReceiver();

  std::string url(const std::string& path) const { return server_.url(path); }
  std::string caFile() const { return certificates_.caFile(); }

  // Replies for the next requests to `path`, in order; afterwards each
  // target accepts.
  void queueReplies(const std::string& path, std::vector<tlstest::Reply> replies);
  // Drops the replies still queued for `path`.
  void clearQueued(const std::string& path);

  // A request the target took (2xx and, for the robots, errcode 0).
  struct Delivery {
    std::string target;  // the request line's target, query included
    nlohmann::json body;
  };
  std::vector<Delivery> accepted(const std::string& path) const;
  // Every request to `path`, taken or not.
  std::size_t requests(const std::string& path) const;
  // Why the robots refused requests, one line each ("bad signature", ...).
  std::vector<std::string> refusals() const;
  // Waits until `path` has accepted `count` requests; false after `limit`.
  bool waitForAccepted(const std::string& path, std::size_t count,
                       std::chrono::milliseconds limit) const;

 private:
  tlstest::Reply answer(const std::string& path, const tlstest::RecordedRequest& request);
  // Empty when the request is what the target takes, else why not.
  std::string checkRequest(const std::string& path, const tlstest::RecordedRequest& request,
                           const nlohmann::json& body) const;

  const std::string dingTalkSecret_;
  tlstest::TestCertificates certificates_;
  tlstest::TlsTestServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<tlstest::Reply>> queued_;
  std::map<std::string, std::vector<Delivery>> accepted_;
  std::map<std::string, std::size_t> requests_;
  std::vector<std::string> refusals_;
};

}  // namespace netcheck::testing
