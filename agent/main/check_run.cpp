/*
 * Runs one whole check in a fixed order. It asks for a school name first, then gathers the
 * interface inventory, the outbound and public addresses, the routes and a DNS probe, and copies
 * them into a ClientData record. It prints the rendered report and then the text that submitReport
 * returns. One HttpsClient serves both the public-address lookup and the submission.
 */
#include "main/check_run.h"

#include <string>

#include "build_config.h"
#include "common/text_join.h"
#include "common/white_space.h"
#include "dnsprobe/dnsprobe.h"
#include "inventory/inventory.h"
#include "common/record/client_data.h"
#include "main/console_io.h"
#include "main/console_report.h"
#include "main/dns_merge.h"
#include "reportclient/https_client.h"
#include "reportclient/reportclient.h"

namespace netcheck {

void runCheck() {
  writeOut(kBanner);
  writeOut(kPrompt);
  // If the name is empty after trimming, the record later gets kUnknownSchool instead.
  std::string schoolName(trimWhiteSpace(readLine()));

  writeOut(kCollecting);
  InterfacesInfo inventory = getInterfacesInfo();
  std::string outIP = getOutboundIP();
  std::vector<std::string> configuredDNS = uniqueDNS(inventory.details);
  // This is the first nameserver of the entry named like the outbound label. It is empty when no
  // such entry has nameservers, and the probe below still runs with it.
  std::string probeServer = outboundDNS(inventory.details, inventory.outboundLabel);

  HttpsClient client;
  std::string publicIP = getPublicIP(client, kServerBaseURL);
  std::string routes = getRoutes();
  std::string probeResult = resolveDomainWithDNS(kProbeDomain, probeServer);

  ClientData data;
  data.School = schoolName.empty() ? std::string(kUnknownSchool) : schoolName;
  data.LocalIP = outIP;
  data.PublicIP = publicIP;
  data.ConfiguredDNS = joinTexts(configuredDNS, ", ");
  data.InterfacesInfo = inventory.infoText;
  data.Routes = routes;
  data.OutboundIF = inventory.outboundLabel;
  data.C4Result = probeResult;

  writeOut(renderReport(data, inventory.details, kProbeDomain));
  writeOut(kProbeNote);
  writeOut(kSubmitting);
  // Whatever the submission's outcome, runCheck only prints its text and returns normally.
  writeOut(submitReport(client, kServerBaseURL, data));
}

}  // namespace netcheck
