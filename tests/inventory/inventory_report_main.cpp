// Prints what the inventory finds on the machine (or namespace) it runs in,
// for the namespace tests.

#include <cstdio>
#include <string>

#include "inventory/inventory.h"

int main() {
  netcheck::InterfacesInfo info = netcheck::getInterfacesInfo();
  std::string report = "outbound=" + netcheck::getOutboundIP() + "\n";
  report += "label=" + info.outboundLabel + "\n";
  report += "info=" + info.infoText + "\n";
  for (const netcheck::InterfaceDetails& entry : info.details) {
    report += "entry=" + entry.Name + " ips=" + std::to_string(entry.IPs.size()) +
              " dns=" + std::to_string(entry.DNS.size()) + "\n";
  }
  report += "routes:\n" + netcheck::getRoutes();
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
