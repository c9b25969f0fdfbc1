// The inventory on a real system: a helper that prints what getInterfacesInfo,
// getOutboundIP and getRoutes find runs inside network namespaces built here,
// each with its own resolv.conf.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "network_namespace.h"

namespace netcheck {
namespace {

using testing::NetworkNamespace;
using testing::ProcessResult;

// Time limit for each process run inside a namespace.
const std::chrono::seconds kLimit(30);
// One nameserver is IPv6 in upper case. kDNS is how both are expected in infoText, comma-joined
// and kept as written, and every listed entry carries both (dns=2).
const std::string kResolvConf = "nameserver 198.51.100.53\nnameserver 2001:DB8::53\n";
const std::string kDNS = "198.51.100.53,2001:DB8::53";

// build sets up the namespace's links, addresses and routes. expectedHead must match the helper's
// output exactly up to the route table.
struct NamespaceCase {
  const char* name;
  std::function<void(NetworkNamespace&)> build;
  std::string expectedHead;  // the report up to "routes:"
  friend void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }
};

// en0 (veth) 198.51.100.5/24 and up, with or without the default route.
void addUplink(NetworkNamespace& ns, bool defaultRoute) {
  ns.addVeth("en0");
  ns.ip("addr add 198.51.100.5/24 dev en0");
  ns.ip("link set en0 up");
  if (defaultRoute) ns.ip("route add default via 198.51.100.1 dev en0");
}

class NamespaceInventoryTest : public ::testing::TestWithParam<NamespaceCase> {
 protected:
  void SetUp() override {
    std::string why;
    // The reason namespaces are unavailable is passed into the skip message.
    if (!NetworkNamespace::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
  }
};

TEST_P(NamespaceInventoryTest, FindsWhatTheNamespaceHolds) {
  const NamespaceCase& c = GetParam();
  // The namespace is named after the case, so each case builds its own.
  NetworkNamespace ns(std::string("inv-") + c.name);
  // Stops this case if any assertion inside build failed, instead of running the helper on a
  // half-built namespace.
  ASSERT_NO_FATAL_FAILURE(c.build(ns));
  ns.writeEtcFile("resolv.conf", kResolvConf);

  // The helper runs inside the namespace, so it sees only this namespace's links, routes and
  // resolv.conf; it must exit 0 with nothing on stderr.
  ProcessResult report = ns.exec({NETCHECK_INVENTORY_REPORT}, std::nullopt, kLimit);
  ASSERT_EQ(report.exitCode, 0) << report.err;
  EXPECT_EQ(report.err, "");
  // The head is compared exactly, and the route table after the "routes:\n" marker is compared
  // separately against netstat.
  std::size_t routesAt = report.out.find("routes:\n");
  ASSERT_NE(routesAt, std::string::npos) << report.out;
  EXPECT_EQ(report.out.substr(0, routesAt), c.expectedHead);

  // The captured table is exactly what netstat prints in the namespace.
  ProcessResult netstat = ns.exec({"/usr/bin/netstat", "-rn", "-f", "inet"}, std::nullopt, kLimit);
  ASSERT_EQ(netstat.exitCode, 0) << netstat.err;
  // 8 is the length of "routes:\n", so this is everything the helper printed after the marker.
  EXPECT_EQ(report.out.substr(routesAt + 8), netstat.out);
  // Confirms that netstat printed a real routing table, so the equality above is not just two
  // empty outputs agreeing.
  EXPECT_NE(netstat.out.find("Kernel IP routing table"), std::string::npos) << netstat.out;
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, NamespaceInventoryTest,
    ::testing::Values(
        NamespaceCase{"ManyKindsOfLink",
                      [](NetworkNamespace& ns) {
                        // The expected report lists en0 with both addresses, including the one
                        // under the label en0:1, followed by utun3 and en3. The down en1, the
                        // IPv6-only en2 and lo are absent.
                        addUplink(ns, true);
                        // A second address, listed under the label en0:1.
                        ns.ip("addr add 198.51.100.7/24 dev en0 label en0:1");
                        ns.addTun("utun3");
                        ns.ip("addr add 203.0.113.2/24 dev utun3");
                        ns.ip("link set utun3 up");
                        ns.addVeth("en1");
                        ns.ip("addr add 192.0.2.9/24 dev en1");
                        // A link that is down is left out of the report even though it has an IPv4
                        // address.
                        ns.ip("link set en1 down");
                        ns.addVeth("en2");
                        // This link has only an IPv6 address, so it gives no entry.
                        ns.ip("addr add 2001:db8::5/64 dev en2 nodad");
                        ns.ip("link set en2 up");
                        ns.addVeth("en3");
                        // A link-local IPv4 address still counts, so en3 is listed.
                        ns.ip("addr add 169.254.10.20/16 dev en3");
                        ns.ip("link set en3 up");
                        // An address on the loopback link is never listed as an entry.
                        ns.ip("addr add 198.51.100.53/32 dev lo");
                      },
                      "outbound=198.51.100.5\nlabel=en0 (198.51.100.5)\n"
                      "info=en0|198.51.100.5,198.51.100.7|" +
                          kDNS + ";utun3|203.0.113.2|" + kDNS + ";en3|169.254.10.20|" + kDNS +
                          "\nentry=en0 ips=2 dns=2\nentry=utun3 ips=1 dns=2\n"
                          "entry=en3 ips=1 dns=2\n"},
        NamespaceCase{
            "NoDefaultRoute", [](NetworkNamespace& ns) { addUplink(ns, false); },
            "outbound=\nlabel=\ninfo=en0|198.51.100.5|" + kDNS + "\nentry=en0 ips=1 dns=2\n"},
        NamespaceCase{"OutboundHeldByNoListedLink",
                      [](NetworkNamespace& ns) {
                        // There is no gateway; the route below sets the source address instead.
                        addUplink(ns, false);
                        ns.ip("addr add 198.51.100.99/32 dev lo");
                        ns.ip("route add default dev en0 src 198.51.100.99");
                      },
                      "outbound=198.51.100.99\nlabel=未知 (198.51.100.99)\ninfo=en0|198.51.100.5|" +
                          kDNS + "\nentry=en0 ips=1 dns=2\n"},
        NamespaceCase{"NoQualifyingLink",
                      [](NetworkNamespace& ns) {
                        addUplink(ns, true);
                        // Once en0 is down, the expected report has empty outbound, label and info
                        // and no entry lines.
                        ns.ip("link set en0 down");
                      },
                      "outbound=\nlabel=\ninfo=\n"}),
    [](const ::testing::TestParamInfo<NamespaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace netcheck
