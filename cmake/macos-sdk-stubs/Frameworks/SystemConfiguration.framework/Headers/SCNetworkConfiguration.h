/* Stand-in for the SDK's <SystemConfiguration/SCNetworkConfiguration.h>:
 * the two reachability flags c-ares tests a configured nameserver's
 * reachability with (values of SCNetworkReachabilityFlags in Apple's
 * SystemConfiguration reference). */
#ifndef NETCHECK_STUB_SCNETWORKCONFIGURATION_H
#define NETCHECK_STUB_SCNETWORKCONFIGURATION_H

#include <stdint.h>

typedef uint32_t SCNetworkReachabilityFlags;

enum {
  kSCNetworkReachabilityFlagsReachable = 1u << 1,
  kSCNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3,
};
enum { kSCNetworkFlagsReachable = kSCNetworkReachabilityFlagsReachable };

#endif
