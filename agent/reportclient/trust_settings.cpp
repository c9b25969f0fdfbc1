/*
 * Reduces macOS trust settings to the DER of the certificates trusted as roots. trustVerdictOf
 * turns one certificate's settings in one domain into a verdict. trustedRoots walks the domains in
 * precedence order, and the first decided verdict for each DER wins. Roots come back in the order
 * each certificate was first seen.
 */
#include "reportclient/trust_settings.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace netcheck {

TrustVerdict trustVerdictOf(const std::vector<TrustSetting>& settings) {
  // No entries at all decide for a root, while entries that never decide give kUndecided below.
  if (settings.empty()) return TrustVerdict::kRoot;
  for (const TrustSetting& setting : settings) {
    // An entry bound elsewhere is passed over, so a later entry can still decide.
    if (setting.elsewhere) continue;
    switch (setting.result) {
      case TrustResult::kTrustRoot:
      case TrustResult::kTrustAsRoot:
        return TrustVerdict::kRoot;
      case TrustResult::kDeny:
        return TrustVerdict::kDenied;
      case TrustResult::kInvalid:
      case TrustResult::kUnspecified:
        break;
    }
  }
  return TrustVerdict::kUndecided;
}

std::vector<std::string> trustedRoots(const std::vector<std::vector<DomainCertificate>>& domains) {
  std::vector<std::string> order;  // first sight of each certificate
  std::unordered_map<std::string, TrustVerdict> verdicts;
  for (const std::vector<DomainCertificate>& domain : domains) {
    for (const DomainCertificate& certificate : domain) {
      auto [found, added] = verdicts.try_emplace(certificate.der, certificate.verdict);
      if (added) {
        order.push_back(certificate.der);
      } else if (found->second == TrustVerdict::kUndecided) {
        found->second = certificate.verdict;
      }
    }
  }
  std::vector<std::string> roots;
  for (const std::string& der : order) {
    if (verdicts[der] == TrustVerdict::kRoot) roots.push_back(der);
  }
  return roots;
}

}  // namespace netcheck
