/* Stand-in for the SDK's <SystemConfiguration/SCDynamicStoreCopySpecific.h>:
 * libcurl calls SCDynamicStoreCopyProxies once at start on macOS, so that
 * IPv4 literals are turned into IPv6 ones on NAT64 networks. */
#ifndef NETCHECK_STUB_SCDYNAMICSTORECOPYSPECIFIC_H
#define NETCHECK_STUB_SCDYNAMICSTORECOPYSPECIFIC_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct __SCDynamicStore *SCDynamicStoreRef;

CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);

#ifdef __cplusplus
}
#endif

#endif
