// macOS: the Keychain's trust settings. OpenSSL reads only /etc/ssl/cert.pem, the built-in roots;
// roots an administrator or an MDM profile added, and the user's own, live in the trust-settings
// domains of the Security framework.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reportclient/system_trust_roots.h"
#include "reportclient/trust_settings.h"

namespace netcheck {
namespace {

// A Core Foundation object this code owns, released at the end of its scope.
template <class Ref>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Ref ref) : ref_(ref) {}
  ~Owned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Ref get() const { return ref_; }
  Ref* out() { return &ref_; }

 private:
  Ref ref_ = nullptr;
};

std::string derOf(SecCertificateRef certificate) {
  Owned<CFDataRef> data(SecCertificateCopyData(certificate));
  if (data.get() == nullptr) return {};
  const auto* bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(data.get()));
  return std::string(bytes, static_cast<std::size_t>(CFDataGetLength(data.get())));
}

// Whether a setting's policy is the one macOS applies to TLS servers.
bool isTLSPolicy(CFTypeRef policy) {
  if (CFGetTypeID(policy) != SecPolicyGetTypeID()) return false;
  Owned<CFDictionaryRef> properties(
      SecPolicyCopyProperties(static_cast<SecPolicyRef>(const_cast<void*>(policy))));
  if (properties.get() == nullptr) return false;
  CFTypeRef oid = CFDictionaryGetValue(properties.get(), kSecPolicyOid);
  return oid != nullptr && CFEqual(oid, kSecPolicyAppleSSL);
}

// One entry of a trust-settings array, a dictionary of usage constraints.
TrustSetting settingOf(CFTypeRef entry) {
  TrustSetting setting;
  if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
    setting.elsewhere = true;
    return setting;
  }
  auto constraints = static_cast<CFDictionaryRef>(entry);
  CFTypeRef policy = CFDictionaryGetValue(constraints, kSecTrustSettingsPolicy);
  if (policy != nullptr && !isTLSPolicy(policy)) setting.elsewhere = true;
  if (CFDictionaryContainsKey(constraints, kSecTrustSettingsApplication) ||
      CFDictionaryContainsKey(constraints, kSecTrustSettingsPolicyString)) {
    setting.elsewhere = true;
  }
  CFTypeRef result = CFDictionaryGetValue(constraints, kSecTrustSettingsResult);
  if (result == nullptr) return setting;  // trusted as a root
  SInt32 value = 0;
  if (CFGetTypeID(result) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(result), kCFNumberSInt32Type, &value)) {
    setting.result = TrustResult::kInvalid;
    return setting;
  }
  setting.result = static_cast<TrustResult>(value);
  return setting;
}

// What a certificate's settings in `domain` decide; `withoutSettings` when it has none there.
std::optional<TrustVerdict> verdictIn(SecTrustSettingsDomain domain, SecCertificateRef certificate,
                                      TrustVerdict withoutSettings) {
  Owned<CFArrayRef> settings;
  OSStatus status = SecTrustSettingsCopyTrustSettings(certificate, domain, settings.out());
  if (status == errSecItemNotFound) return withoutSettings;
  if (status != errSecSuccess || settings.get() == nullptr) return std::nullopt;
  std::vector<TrustSetting> entries;
  CFIndex count = CFArrayGetCount(settings.get());
  for (CFIndex i = 0; i < count; ++i) {
    entries.push_back(settingOf(CFArrayGetValueAtIndex(settings.get(), i)));
  }
  return trustVerdictOf(entries);
}

// The certificates that have trust settings in `domain`, with their verdicts there.
std::optional<std::vector<DomainCertificate>> certificatesIn(SecTrustSettingsDomain domain) {
  Owned<CFArrayRef> certificates;
  OSStatus status = SecTrustSettingsCopyCertificates(domain, certificates.out());
  if (status == errSecNoTrustSettings) return std::vector<DomainCertificate>{};
  if (status != errSecSuccess || certificates.get() == nullptr) return std::nullopt;
  // The system domain holds the built-in roots, trusted unless their settings say otherwise.
  TrustVerdict withoutSettings =
      domain == kSecTrustSettingsDomainSystem ? TrustVerdict::kRoot : TrustVerdict::kUndecided;
  std::vector<DomainCertificate> listed;
  CFIndex count = CFArrayGetCount(certificates.get());
  for (CFIndex i = 0; i < count; ++i) {
    auto certificate = static_cast<SecCertificateRef>(
        const_cast<void*>(CFArrayGetValueAtIndex(certificates.get(), i)));
    std::optional<TrustVerdict> verdict = verdictIn(domain, certificate, withoutSettings);
    std::string der = derOf(certificate);
    if (!verdict || der.empty()) return std::nullopt;
    listed.push_back({std::move(der), *verdict});
  }
  return listed;
}

}  // namespace

std::optional<std::vector<std::string>> systemTrustedRoots() {
  // User settings overrule the administrator's, which overrule the system's.
  std::vector<std::vector<DomainCertificate>> domains;
  for (SecTrustSettingsDomain domain :
       {kSecTrustSettingsDomainUser, kSecTrustSettingsDomainAdmin, kSecTrustSettingsDomainSystem}) {
    std::optional<std::vector<DomainCertificate>> certificates = certificatesIn(domain);
    if (!certificates) return std::nullopt;
    domains.push_back(std::move(*certificates));
  }
  return trustedRoots(domains);
}

}  // namespace netcheck
