/*
 * Builds a hub namespace with IPv4 forwarding on, then joins spoke namespaces to it over veth
 * pairs. Each spoke gets /32 addresses and a default route through one gateway address that the
 * hub holds on every link.
 */
#include "hub_network.h"

#include <gtest/gtest.h>

namespace netcheck::testing {
namespace {

// The hub's address on every link: the spokes' gateway.
constexpr const char* kGateway = "192.0.2.254";

}  // namespace

HubNetwork::HubNetwork(const std::string& tag)
    : tag_(tag), hub_(std::make_unique<NetworkNamespace>(tag + "h")) {
  // Without forwarding the hub would not pass packets between spokes. A failure is recorded but
  // construction goes on.
  ProcessResult forward = hub_->exec({"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
                                     std::nullopt, std::chrono::seconds(30));
  EXPECT_EQ(forward.exitCode, 0) << forward.err;
}

NetworkNamespace& HubNetwork::addSpoke(const std::string& tag,
                                       const std::vector<std::string>& addresses) {
  spokes_.push_back(std::make_unique<NetworkNamespace>(tag_ + tag));
  NetworkNamespace& spoke = *spokes_.back();
  // The hub-side ends are named h1, h2, and so on by spoke count, so names stay unique inside the
  // hub.
  const std::string hubEnd = "h" + std::to_string(spokes_.size());
  spoke.ip("link add e0 type veth peer name " + hubEnd + " netns " + hub_->name());
  for (const std::string& address : addresses) spoke.ip("addr add " + address + "/32 dev e0");
  spoke.ip("link set e0 up");
  // The /32 addresses share no subnet with the gateway, so an on-link route to it must exist
  // before the default route can use it.
  spoke.ip(std::string("route add ") + kGateway + " dev e0");
  spoke.ip(std::string("route add default via ") + kGateway + " dev e0");
  // The same gateway /32 sits on every hub link; the per-address routes below choose which link
  // reaches a spoke.
  hub_->ip(std::string("addr add ") + kGateway + "/32 dev " + hubEnd);
  hub_->ip("link set " + hubEnd + " up");
  for (const std::string& address : addresses) {
    hub_->ip("route add " + address + "/32 dev " + hubEnd);
  }
  return spoke;
}

}  // namespace netcheck::testing
