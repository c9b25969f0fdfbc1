/* Stand-in for the SDK's Security umbrella header: what the Keychain reader
 * (agent/reportclient/system_trust_roots_macos.cpp) calls to list the
 * certificates of the trust-settings domains and read their trust settings,
 * as Apple's reference of Certificate, Key, and Trust Services gives them. */
#ifndef NETCHECK_STUB_SECURITY_H
#define NETCHECK_STUB_SECURITY_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __SecCertificate *SecCertificateRef;
typedef struct __SecPolicy *SecPolicyRef;

typedef uint32_t SecTrustSettingsDomain;
enum {
  kSecTrustSettingsDomainUser = 0,
  kSecTrustSettingsDomainAdmin = 1,
  kSecTrustSettingsDomainSystem = 2,
};

enum {
  errSecSuccess = 0,
  errSecNoTrustSettings = -25263,
  errSecItemNotFound = -25300,
};

/* Keys of a trust-settings dictionary. */
#define kSecTrustSettingsPolicy CFSTR("kSecTrustSettingsPolicy")
#define kSecTrustSettingsApplication CFSTR("kSecTrustSettingsApplication")
#define kSecTrustSettingsPolicyString CFSTR("kSecTrustSettingsPolicyString")
#define kSecTrustSettingsResult CFSTR("kSecTrustSettingsResult")

extern const CFStringRef kSecPolicyOid;
extern const CFStringRef kSecPolicyAppleSSL;

OSStatus SecTrustSettingsCopyCertificates(SecTrustSettingsDomain domain, CFArrayRef *certArray);
OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certRef, SecTrustSettingsDomain domain,
                                           CFArrayRef *trustSettings);
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
CFTypeID SecPolicyGetTypeID(void);
CFDictionaryRef SecPolicyCopyProperties(SecPolicyRef policyRef);

#ifdef __cplusplus
}
#endif

#endif
