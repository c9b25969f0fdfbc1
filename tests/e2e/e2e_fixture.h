#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/record/client_data.h"
#include "fake_dns/fake_dns_server.h"
#include "network_namespace.h"
#include "tls_server/test_certificates.h"
#include "tls_server/tls_test_server.h"

namespace netcheck::testing {

// Addresses inside the test's namespace. The peers sit on its loopback
// interface, so the inventory never lists them.
inline constexpr const char* kDNSAddress = "198.51.100.53";
inline constexpr const char* kDNSAddress6 = "2001:db8::53";
inline constexpr const char* kReportAddress = "198.51.100.80";
inline constexpr const char* kPublicIP = "203.0.113.9";

// The console text up to and including the prompt.
extern const std::string kConsoleHead;
// The console text after the report, for an accepted submission.
extern const std::string kConsoleTailAccepted;

// One namespace with a report server and a nameserver in it, and the
// netcheck binary run inside.
class CheckRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // en0 at 198.51.100.5/24, up, carrying the default route.
  void addOutboundLink();
  // Writes resolv.conf, hosts and the trust store into the namespace's /etc.
  void writeSystemFiles(const std::string& resolvConf);
  // Starts the report server (and the nameserver on `dnsAddresses`) inside.
  void startPeers(const std::vector<std::string>& dnsAddresses = {kDNSAddress});
  // Runs netcheck with `input` on its standard input. The PATH holds Debian's
  // /usr/bin/netstat; a Mac's is /usr/sbin/netstat, which it leaves out, so
  // this set-up does not serve for a run on a Mac.
  ProcessResult runNetcheck(const std::optional<std::string>& input,
                            const std::vector<std::string>& environment = {"PATH=/usr/bin:/bin"});
  // What netstat prints inside the namespace, as netcheck should capture it.
  std::string routesInside();
  // The command that runs the program under test: the netcheck binary here,
  // netcheck.exe under Wine in the Windows runs.
  virtual std::vector<std::string> netcheckCommand() const;
  // The one record the report server received, or a failed assertion.
  std::string receivedRecord();

  static std::unique_ptr<tlstest::TestCertificates> certificates_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::unique_ptr<tlstest::TlsTestServer> server_;
  std::vector<std::unique_ptr<fakedns::FakeDNSServer>> dns_;
};

}  // namespace netcheck::testing
