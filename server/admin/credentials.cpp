/*
 * Wraps libsodium for the admin credentials. Passwords get argon2id hashes, tokens come from
 * random bytes in unpadded base64url, and session cookie values and API token secrets are reduced
 * to hex generichash digests. Secrets are compared in constant time. initCredentials has to
 * succeed before the rest is used. An API token reads "ID.SECRET": 16 hex characters from 8 random
 * bytes, a dot, then a 32-byte random secret. Only the prefixed digest of the secret is stored,
 * and verifyApiToken recomputes that digest from the presented text.
 */
#include "admin/credentials.h"

#include <sodium.h>

#include <array>
#include <mutex>

namespace netcheck::server {
namespace {

// A 256-bit random secret cannot be guessed, so one fast hash is enough for
// tokens; passwords get argon2id.
constexpr std::string_view kTokenHashPrefix = "blake2b256:";
constexpr std::size_t kTokenIdBytes = 8;
constexpr std::size_t kTokenSecretBytes = 32;

// sodium_bin2hex writes a terminating NUL, so the buffer needs one more byte, which the resize
// drops. For example, 8 bytes give a 17-byte buffer and 16 hex characters.
std::string hexOf(const unsigned char* bytes, std::size_t size) {
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.resize(size * 2);
  return hex;
}

std::string hashText(std::string_view text) {
  // The hash is unkeyed (null key), so equal texts always give equal digests, and the store can
  // look a session up by it.
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return hexOf(digest.data(), digest.size());
}

bool isBase64Url(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  // An empty text is refused even though it holds no bad character.
  return !text.empty();
}

}  // namespace

bool initCredentials() { return sodium_init() >= 0; }

std::optional<std::string> hashPassword(std::string_view password) {
  // The result is NUL-terminated inside the fixed buffer, and the string is built up to that NUL.
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out.data());
}

bool verifyPassword(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void verifyAgainstNothing(std::string_view password) {
  static std::once_flag once;
  static std::string decoy;
  // The decoy hash is made once per process, and call_once keeps concurrent first logins from
  // racing on it. If hashing failed, the decoy stays empty and no decoy check runs.
  std::call_once(once, [] { decoy = hashPassword(randomToken(32)).value_or(""); });
  if (!decoy.empty()) verifyPassword(decoy, password);
}

std::string randomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // ENCODED_LEN counts the terminating NUL. 32 bytes give 44, that is 43 characters and the NUL,
  // which the resize cuts off.
  std::string text(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                   '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.find('\0'));
  // Only the raw bytes are wiped; the encoded text is returned.
  sodium_memzero(raw.data(), raw.size());
  return text;
}

bool isRandomToken(std::string_view text, std::size_t bytes) {
  // The minus one drops the NUL that ENCODED_LEN counts, so 32 bytes expect exactly 43 characters.
  std::size_t length =
      sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1;
  return text.size() == length && isBase64Url(text);
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Texts of different lengths return at once, so only the content is compared in constant time.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sessionIdHash(std::string_view cookieValue) { return hashText(cookieValue); }

NewApiToken makeApiToken(const std::string& name) {
  NewApiToken token;
  std::array<unsigned char, kTokenIdBytes> id{};
  randombytes_buf(id.data(), id.size());
  token.id = hexOf(id.data(), id.size());
  std::string secret = randomToken(kTokenSecretBytes);
  token.text = token.id + "." + secret;
  token.stored.name = name;
  // Only the prefixed digest of the secret goes to the store. The local copy of the secret is
  // wiped afterwards, and token.text still carries it for printing.
  token.stored.hash = std::string(kTokenHashPrefix) + hashText(secret);
  sodium_memzero(secret.data(), secret.size());
  return token;
}

std::optional<std::string> apiTokenId(std::string_view token) {
  auto dot = token.find('.');
  // The dot must sit right after 16 characters. A token with no dot gives npos and is refused too.
  if (dot != kTokenIdBytes * 2) return std::nullopt;
  std::string_view id = token.substr(0, dot);
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  // The secret part only has to be non-empty base64url; its length is not checked here.
  if (!isBase64Url(token.substr(dot + 1))) return std::nullopt;
  return std::string(id);
}

bool verifyApiToken(std::string_view token, const ApiToken& stored) {
  auto id = apiTokenId(token);
  if (!id) return false;
  // A stored hash without the prefix is refused before any digest is computed.
  if (stored.hash.rfind(kTokenHashPrefix, 0) != 0) return false;
  std::string presented = std::string(kTokenHashPrefix) + hashText(token.substr(id->size() + 1));
  // The whole prefixed strings are compared, so a digest that matches only in part fails.
  return sameSecret(presented, stored.hash);
}

}  // namespace netcheck::server
