#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/record_store.h"

namespace netcheck::server {

// Prepares libsodium; false when it cannot run on this machine.
bool initCredentials();

// An argon2id hash in sodium's string form, or nullopt when memory ran out.
std::optional<std::string> hashPassword(std::string_view password);
// Whether `password` matches `hash` (sodium's string form).
bool verifyPassword(const std::string& hash, std::string_view password);
// Costs as much as one verifyPassword, for a user who does not exist, so
// that the answer's timing does not tell which names exist.
void verifyAgainstNothing(std::string_view password);

// `bytes` random bytes in unpadded base64url.
std::string randomToken(std::size_t bytes);
// Whether `text` has the shape randomToken(bytes) gives.
bool isRandomToken(std::string_view text, std::size_t bytes);
// Equal texts, compared in constant time for a given length.
bool sameSecret(std::string_view a, std::string_view b);

// The store's key for a session cookie value (the value itself is never stored).
std::string sessionIdHash(std::string_view cookieValue);

// An API token as the command prints it, "ID.SECRET", and what is stored.
struct NewApiToken {
  std::string id;
  std::string text;
  ApiToken stored;
};
NewApiToken makeApiToken(const std::string& name);

// The id part of "ID.SECRET"; nullopt when the text has not that shape.
std::optional<std::string> apiTokenId(std::string_view token);
// Whether the presented "ID.SECRET" matches what is stored for its id.
bool verifyApiToken(std::string_view token, const ApiToken& stored);

}  // namespace netcheck::server
