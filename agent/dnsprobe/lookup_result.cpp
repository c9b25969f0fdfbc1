#include "dnsprobe/lookup_result.h"

#include "dnsprobe/answer_format.h"

namespace netcheck {

std::string probeResultOf(const FamilyLookup& ipv4, const FamilyLookup& ipv6) {
  if (ipv4.status == ARES_SUCCESS || ipv6.status == ARES_SUCCESS) {
    std::vector<IPAddress> ips;
    if (ipv4.status == ARES_SUCCESS) ips = ipv4.ips;
    if (ipv6.status == ARES_SUCCESS) ips.insert(ips.end(), ipv6.ips.begin(), ipv6.ips.end());
    return formatAnswers(ips);
  }
  // "No A record" says least about why nothing came back; the AAAA
  // query's failure (a bad reply, silence) is then the one that decided.
  int deciding = ipv4.status == ARES_ENODATA ? ipv6.status : ipv4.status;
  return formatLookupFailure(ares_strerror(deciding));
}

}  // namespace netcheck
