#pragma once

#include <string>
#include <vector>

namespace netcheck {

// The results a trust setting can give, with the values macOS's Security framework uses
// (SecTrustSettingsResult).
enum class TrustResult : int {
  kInvalid = 0,
  kTrustRoot = 1,    // trusted, a self-signed root
  kTrustAsRoot = 2,  // trusted as if it were a root
  kDeny = 3,
  kUnspecified = 4,  // no decision; the next setting or domain decides
};

// One entry of a certificate's trust settings, as far as TLS server trust is concerned.
struct TrustSetting {
  // Bound to a policy other than TLS, to one application or to one host name: it says nothing
  // about the report server for this program.
  bool elsewhere = false;
  TrustResult result = TrustResult::kTrustRoot;  // the result when the entry names none
};

enum class TrustVerdict { kRoot, kDenied, kUndecided };

// What a certificate's trust settings in one domain decide: the first entry that applies and
// decides; an empty list means trusted as a root.
TrustVerdict trustVerdictOf(const std::vector<TrustSetting>& settings);

// A certificate of one trust-settings domain and what its settings there decide.
struct DomainCertificate {
  std::string der;
  TrustVerdict verdict = TrustVerdict::kUndecided;
};

// The DER of every certificate trusted as a root. `domains` are in order of precedence (user,
// administrator, system): for each certificate the first domain with a verdict on it counts.
std::vector<std::string> trustedRoots(const std::vector<std::vector<DomainCertificate>>& domains);

}  // namespace netcheck
