/*
 * Checks whether the HTTPS client used by submitReport goes through a proxy, and which one, based
 * on proxy environment variables. Each parameterized case clears all eight proxy variables through
 * ProxyEnvironmentGuard and starts a TLS server and two CONNECT proxies on loopback. It then sets
 * the case's variables, submits one report and checks which proxy, if either, recorded a CONNECT
 * to the server. A second test checks that a public-IP lookup and a submission made with one
 * client share a single tunnel and a single TLS handshake.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "report_test_support.h"
#include "reportclient/https_client.h"
#include "reportclient/reportclient.h"
#include "tls_server/connect_proxy.h"
#include "tls_server/tls_test_server.h"

namespace netcheck {
namespace {

using tlstest::ConnectProxy;
using tlstest::Reply;
using tlstest::TlsTestServer;

// The guard clears and restores every name in this list, including the ALL_PROXY and HTTP_PROXY
// forms that the cases expect to be ignored, so the runner's own environment cannot choose the
// route.
const std::vector<std::string> kProxyVariables = {"HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                                  "no_proxy",    "ALL_PROXY",   "all_proxy",
                                                  "HTTP_PROXY",  "http_proxy"};

// Clears the proxy variables for one test and puts the old values back after it.
class ProxyEnvironmentGuard {
 public:
  // Only variables that are set get saved. A variable set to "" is saved as an empty value and
  // later restored as set, while one for which getenv gives nullptr stays absent from the map.
  ProxyEnvironmentGuard() {
    for (const std::string& name : kProxyVariables) {
      const char* value = std::getenv(name.c_str());
      if (value != nullptr) {
        saved_[name] = value;
      }
      unsetenv(name.c_str());
    }
  }
  // Walks the whole list rather than only the saved entries, so a variable that a test set but
  // that was unset before is removed again.
  ~ProxyEnvironmentGuard() {
    for (const std::string& name : kProxyVariables) {
      auto found = saved_.find(name);
      if (found == saved_.end()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), found->second.c_str(), 1);
      }
    }
  }

 private:
  // A name missing from this map means the variable was unset when the guard was built.
  std::map<std::string, std::string> saved_;
};

// kDirect means neither proxy may see a CONNECT.
enum class Route { kProxyA, kProxyB, kDirect };

// Variable values: "A" and "B" stand for the two proxies' URLs.
struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> variables;
  Route expected;
};

// Makes gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ProxyChoiceTest : public testing::TestWithParam<ProxyCase> {
 protected:
  void SetUp() override {
    server_.setReply("/api/client_submit", Reply::text(200, ""));
    // Port 0 lets the system pick a free port, which url(), port() and baseURL() then report.
    server_.start("127.0.0.1", 0);
    proxyA_.start("127.0.0.1", 0);
    proxyB_.start("127.0.0.1", 0);
  }

  // Declared first so the environment is cleared before the server and proxies are built, and
  // restored only after they are destroyed.
  ProxyEnvironmentGuard guard_;
  TlsTestServer server_{sharedCertificates().server()};
  ConnectProxy proxyA_;
  ConnectProxy proxyB_;
};

TEST_P(ProxyChoiceTest, TakesTheProxyTheVariablesName) {
  for (const auto& [name, value] : GetParam().variables) {
    // Only the exact values "A" and "B" are swapped for proxy URLs. Any other value, including "",
    // is set literally, so the "Empty..." cases set the variable to an empty string rather than
    // leaving it unset.
    std::string resolved = value == "A" ? proxyA_.url() : value == "B" ? proxyB_.url() : value;
    setenv(name.c_str(), resolved.c_str(), 1);
  }
  HttpsClient client(sharedCertificates().caFile());
  EXPECT_EQ(submitReport(client, server_.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");

  // A tunnel shows up as one CONNECT target of the form host:port of the server. The expected
  // proxy must hold exactly that one target and the other proxy none; for kDirect both lists must
  // be empty.
  std::vector<std::string> tunnel = {"127.0.0.1:" + std::to_string(server_.port())};
  std::vector<std::string> none;
  Route expected = GetParam().expected;
  EXPECT_EQ(proxyA_.connectTargets(), expected == Route::kProxyA ? tunnel : none);
  EXPECT_EQ(proxyB_.connectTargets(), expected == Route::kProxyB ? tunnel : none);
  // Exactly one request reaches the server on every route, so going through a proxy neither drops
  // nor repeats the report.
  EXPECT_EQ(server_.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ProxyChoiceTest,
    testing::Values(
        ProxyCase{"NothingSet", {}, Route::kDirect},
        ProxyCase{"UpperCaseProxy", {{"HTTPS_PROXY", "A"}}, Route::kProxyA},
        ProxyCase{"LowerCaseProxy", {{"https_proxy", "B"}}, Route::kProxyB},
        ProxyCase{"UpperBeatsLower", {{"HTTPS_PROXY", "A"}, {"https_proxy", "B"}}, Route::kProxyA},
        ProxyCase{"EmptyUpperFallsBackToLower",
                  {{"HTTPS_PROXY", ""}, {"https_proxy", "B"}},
                  Route::kProxyB},
        ProxyCase{"EmptyLowerMeansDirect", {{"https_proxy", ""}}, Route::kDirect},
        ProxyCase{"NoProxyListsTheHost",
                  {{"HTTPS_PROXY", "A"}, {"NO_PROXY", "other.example,127.0.0.1"}},
                  Route::kDirect},
        ProxyCase{"LowerNoProxyListsTheHost",
                  {{"HTTPS_PROXY", "A"}, {"no_proxy", "127.0.0.1"}},
                  Route::kDirect},
        ProxyCase{"UpperNoProxyBeatsLower",
                  {{"HTTPS_PROXY", "A"}, {"NO_PROXY", "other.example"}, {"no_proxy", "127.0.0.1"}},
                  Route::kProxyA},
        ProxyCase{"EmptyUpperNoProxyFallsBack",
                  {{"HTTPS_PROXY", "A"}, {"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}},
                  Route::kDirect},
        ProxyCase{"AllProxyIsNotRead", {{"ALL_PROXY", "A"}, {"all_proxy", "B"}}, Route::kDirect},
        ProxyCase{
            "HttpProxyIsNotForHttps", {{"HTTP_PROXY", "A"}, {"http_proxy", "B"}}, Route::kDirect}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

TEST(ProxyTunnelTest, BothExchangesTravelThroughOneTunnel) {
  ProxyEnvironmentGuard guard;
  TlsTestServer server(sharedCertificates().server());
  server.setReply("/api/ip", Reply::json(200, R"({"ip":"203.0.113.50"})"));
  server.setReply("/api/client_submit", Reply::text(200, ""));
  server.start("127.0.0.1", 0);
  ConnectProxy proxy;
  proxy.start("127.0.0.1", 0);
  // Only HTTPS_PROXY is set, so both calls below must go through this proxy.
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  HttpsClient client(sharedCertificates().caFile());
  EXPECT_EQ(getPublicIP(client, server.baseURL()), "203.0.113.50");
  EXPECT_EQ(submitReport(client, server.baseURL(), sampleRecord()), "上报成功！感谢您的配合。\n");
  // A single CONNECT line across both calls means the second exchange reused the first connection
  // instead of opening a new tunnel.
  EXPECT_EQ(
      proxy.requestLines(),
      std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1"});
  // One handshake confirms the TLS session inside the tunnel was also reused.
  EXPECT_EQ(server.handshakes(), 1);
}

}  // namespace
}  // namespace netcheck
