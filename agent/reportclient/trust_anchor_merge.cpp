#include "reportclient/trust_anchor_merge.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace netcheck {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::size_t kBytesPerLine = 48;  // 64 base64 characters, as PEM writes them

// The certificate's DER when `der` is exactly one certificate.
std::optional<std::string> certificateDER(std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* next = start;
  X509* certificate = d2i_X509(nullptr, &next, static_cast<long>(der.size()));
  if (certificate == nullptr) return std::nullopt;
  X509_free(certificate);
  if (next != start + der.size()) return std::nullopt;  // bytes after the certificate
  return std::string(der);
}

// The DER of the certificate one PEM block holds.
std::optional<std::string> certificateOfBlock(std::string_view block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) return std::nullopt;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return std::nullopt;
  std::optional<std::string> der;
  unsigned char* encoded = nullptr;
  int length = i2d_X509(certificate, &encoded);
  if (length > 0) der = std::string(reinterpret_cast<const char*>(encoded), length);
  OPENSSL_free(encoded);
  X509_free(certificate);
  return der;
}

// Each BEGIN CERTIFICATE block of `pem` up to its END line; a block cut short by the next BEGIN
// line is cut off there and fails to decode.
std::vector<std::string_view> pemBlocks(std::string_view pem) {
  std::vector<std::string_view> blocks;
  std::size_t at = pem.find(kBegin);
  while (at != std::string_view::npos) {
    std::size_t end = pem.find(kEnd, at + kBegin.size());
    std::size_t nextBegin = pem.find(kBegin, at + kBegin.size());
    if (end == std::string_view::npos || nextBegin < end) {
      blocks.push_back(
          pem.substr(at, nextBegin == std::string_view::npos ? pem.npos : nextBegin - at));
      at = nextBegin;
      continue;
    }
    blocks.push_back(pem.substr(at, end + kEnd.size() - at));
    at = nextBegin;
  }
  return blocks;
}

void appendPEM(std::string& out, const std::string& der) {
  out += kBegin;
  out += '\n';
  unsigned char line[4 * kBytesPerLine / 3 + 1];
  for (std::size_t at = 0; at < der.size(); at += kBytesPerLine) {
    std::size_t length = std::min(kBytesPerLine, der.size() - at);
    int written = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(der.data()) + at,
                                  static_cast<int>(length));
    out.append(reinterpret_cast<const char*>(line), written);
    out += '\n';
  }
  out += kEnd;
  out += '\n';
}

}  // namespace

std::string mergeTrustAnchors(std::string_view pemBundle,
                              const std::vector<std::string>& derCertificates) {
  std::vector<std::string> certificates;
  for (std::string_view block : pemBlocks(pemBundle)) {
    if (auto der = certificateOfBlock(block)) certificates.push_back(std::move(*der));
  }
  for (const std::string& entry : derCertificates) {
    if (auto der = certificateDER(entry)) certificates.push_back(std::move(*der));
  }
  // What failed to decode must not reach libcurl, which reads OpenSSL's error queue.
  ERR_clear_error();

  std::string merged;
  std::unordered_set<std::string_view> seen;
  for (const std::string& der : certificates) {
    if (seen.insert(der).second) appendPEM(merged, der);
  }
  return merged;
}

}  // namespace netcheck
