#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

// One PEM bundle of the certificates of `pemBundle` (its CERTIFICATE blocks, in order) followed by
// the DER certificates `derCertificates`: each certificate once, where it first appears. Left out:
// a block that does not decode to a certificate's DER outline, and an entry of `derCertificates`
// that OpenSSL does not read as one certificate. Text between blocks is dropped.
std::string mergeTrustAnchors(std::string_view pemBundle,
                              const std::vector<std::string>& derCertificates);

}  // namespace netcheck
