#include "reportclient/trust_anchor_merge.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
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

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The base64 text between a block's BEGIN and END lines, decoded; line breaks are skipped.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(),
                                                                          EVP_ENCODE_CTX_free);
  if (context == nullptr) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* into = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  int last = 0;
  EVP_DecodeInit(context.get());
  if (EVP_DecodeUpdate(context.get(), into, &length, bytesOf(text), static_cast<int>(text.size())) <
          0 ||
      EVP_DecodeFinal(context.get(), into + length, &last) < 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(length + last));
  return out;
}

// The next DER element from `at` on, with definite length, ending by `end`; `at` moves past it.
struct Element {
  int tag = 0;
  bool constructed = false;
  const unsigned char* content = nullptr;
  long length = 0;
};

std::optional<Element> readElement(const unsigned char*& at, const unsigned char* end) {
  Element element;
  int tagClass = 0;
  const unsigned char* content = at;
  int info = ASN1_get_object(&content, &element.length, &element.tag, &tagClass, end - at);
  if ((info & 0x80) != 0 || info == 0x21 || tagClass != V_ASN1_UNIVERSAL) {
    return std::nullopt;  // malformed, longer than what is left, indefinite length or not universal
  }
  element.constructed = (info & V_ASN1_CONSTRUCTED) != 0;
  element.content = content;
  at = content + element.length;
  return element;
}

bool isSequence(const std::optional<Element>& element) {
  return element && element->tag == V_ASN1_SEQUENCE && element->constructed;
}

// Whether `der` has a certificate's shape: one SEQUENCE of the signed part (a SEQUENCE), the
// signature algorithm (a SEQUENCE) and the signature (a BIT STRING), filling it exactly.
bool hasCertificateShape(std::string_view der) {
  const unsigned char* at = bytesOf(der);
  const unsigned char* end = at + der.size();
  std::optional<Element> certificate = readElement(at, end);
  if (!isSequence(certificate) || at != end) return false;
  const unsigned char* part = certificate->content;
  const unsigned char* partsEnd = part + certificate->length;
  std::optional<Element> signedPart = readElement(part, partsEnd);
  std::optional<Element> algorithm = readElement(part, partsEnd);
  std::optional<Element> signature = readElement(part, partsEnd);
  return isSequence(signedPart) && isSequence(algorithm) && signature &&
         signature->tag == V_ASN1_BIT_STRING && part == partsEnd;
}

// Whether OpenSSL reads `der` as one certificate, as libcurl will.
bool readsAsCertificate(std::string_view der) {
  const unsigned char* next = bytesOf(der);
  X509* certificate = d2i_X509(nullptr, &next, static_cast<long>(der.size()));
  if (certificate == nullptr) return false;
  X509_free(certificate);
  return next == bytesOf(der) + der.size();
}

// The DER of each BEGIN CERTIFICATE block of `pem` that decodes to a certificate's shape. A
// block without its END line before the next BEGIN line is dropped.
std::vector<std::string> certificatesOfPEM(std::string_view pem) {
  std::vector<std::string> certificates;
  std::size_t at = pem.find(kBegin);
  while (at != std::string_view::npos) {
    std::size_t bodyStart = at + kBegin.size();
    std::size_t end = pem.find(kEnd, bodyStart);
    std::size_t nextBegin = pem.find(kBegin, bodyStart);
    at = nextBegin;
    if (end == std::string_view::npos || end > nextBegin) continue;
    std::optional<std::string> der = decodeBase64(pem.substr(bodyStart, end - bodyStart));
    if (der && hasCertificateShape(*der)) certificates.push_back(std::move(*der));
  }
  return certificates;
}

void appendPEM(std::string& out, std::string_view der) {
  out += kBegin;
  out += '\n';
  unsigned char line[kBytesPerLine / 3 * 4 + 1];
  for (std::size_t at = 0; at < der.size(); at += kBytesPerLine) {
    std::size_t length = std::min(kBytesPerLine, der.size() - at);
    int written = EVP_EncodeBlock(line, bytesOf(der) + at, static_cast<int>(length));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written));
    out += '\n';
  }
  out += kEnd;
  out += '\n';
}

}  // namespace

// Reading a certificate in full costs OpenSSL 3.0 about a quarter of a millisecond (it decodes
// the public key), so the file's certificates, which libcurl has always read, are checked for
// their shape only; a Keychain root not in the file is read in full, since one that OpenSSL
// cannot read would make libcurl refuse the whole bundle.
std::string mergeTrustAnchors(std::string_view pemBundle,
                              const std::vector<std::string>& derCertificates) {
  std::vector<std::string> fromFile = certificatesOfPEM(pemBundle);
  std::vector<std::string_view> certificates;
  std::unordered_set<std::string_view> seen;
  for (const std::string& der : fromFile) {
    if (seen.insert(der).second) certificates.push_back(der);
  }
  for (const std::string& der : derCertificates) {
    if (seen.count(der) != 0) continue;
    if (!hasCertificateShape(der) || !readsAsCertificate(der)) continue;
    seen.insert(der);
    certificates.push_back(der);
  }
  // What failed to decode must not reach libcurl, which reads OpenSSL's error queue.
  ERR_clear_error();

  std::string merged;
  for (std::string_view der : certificates) appendPEM(merged, der);
  return merged;
}

}  // namespace netcheck
