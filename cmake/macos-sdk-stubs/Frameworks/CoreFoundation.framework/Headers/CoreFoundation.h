/* Stand-in for the SDK's CoreFoundation umbrella header: the opaque types and
 * the release call the SystemConfiguration stand-in needs (CFTypeRef,
 * CFDictionaryRef, CFRelease, as Apple's Core Foundation reference gives
 * them). */
#ifndef NETCHECK_STUB_COREFOUNDATION_H
#define NETCHECK_STUB_COREFOUNDATION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef const void *CFTypeRef;
typedef const struct __CFDictionary *CFDictionaryRef;

void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif

#endif
