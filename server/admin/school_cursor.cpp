/*
 * Encodes and decodes the page cursor of the school list. The cursor packs the order and the
 * position of the last school shown into bytes, adds the first bytes of a BLAKE2b hash, and writes
 * them as URL-safe base64 without padding. Decoding checks length, base64, version, hash, order
 * byte, the exact size that order needs, and finally plausible values, returning nullopt at the
 * first failure. orderByte and numbersOf fix the layout both directions share.
 */
#include "admin/school_cursor.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace netcheck::server {
namespace {

// Version 1: the version, the order, the order's values (big-endian 64-bit
// integers, the school key's bytes last), then the first bytes of a BLAKE2b
// hash of all before.
constexpr unsigned char kVersion = 1;
// The hash is unkeyed, with six of its bytes appended after the body.
constexpr std::size_t kCheckBytes = 6;
// Far above any school key; a longer text is refused before decoding.
constexpr std::size_t kMaxCursorBytes = 2048;

// The order's byte in the encoding: fixed, whatever the enum's values.
unsigned char orderByte(SchoolOrder order) {
  // kLastSeen, and any value not listed, becomes 1.
  switch (order) {
    case SchoolOrder::kTrouble:
      return 2;
    case SchoolOrder::kName:
      return 3;
    case SchoolOrder::kRecords:
      return 4;
    case SchoolOrder::kLastSeen:
      break;
  }
  return 1;
}

// Each of the four orders is tried; a byte such as 0 or 5 matches none and is refused.
std::optional<SchoolOrder> orderOfByte(unsigned char byte) {
  for (SchoolOrder order :
       {SchoolOrder::kLastSeen, SchoolOrder::kTrouble, SchoolOrder::kName, SchoolOrder::kRecords}) {
    if (orderByte(order) == byte) return order;
  }
  return std::nullopt;
}

// The values each order carries after the id; the key of kName comes last.
std::vector<std::int64_t SchoolKeyset::*> numbersOf(SchoolOrder order) {
  // The order of this list is the order in the bytes. A kTrouble cursor is 2 + 8 for the id + 24 +
  // 6 check bytes, 40 bytes in all.
  switch (order) {
    case SchoolOrder::kTrouble:
      return {&SchoolKeyset::recentBad, &SchoolKeyset::recentRecords, &SchoolKeyset::lastSeen};
    case SchoolOrder::kName:
      return {};
    case SchoolOrder::kRecords:
      return {&SchoolKeyset::records};
    case SchoolOrder::kLastSeen:
      break;
  }
  return {&SchoolKeyset::lastSeen};
}

std::array<unsigned char, kCheckBytes> checkOf(const std::vector<unsigned char>& bytes) {
  // The digest is libsodium's minimum hash length; only its first kCheckBytes are kept.
  std::array<unsigned char, crypto_generichash_BYTES_MIN> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  std::array<unsigned char, kCheckBytes> check{};
  std::copy_n(digest.begin(), kCheckBytes, check.begin());
  return check;
}

void putNumber(std::vector<unsigned char>& bytes, std::int64_t value) {
  // Written big-endian as two's complement: -1 becomes eight 0xFF bytes, and takeNumber reverses
  // this exactly.
  auto bits = static_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<unsigned char>(bits >> shift));
  }
}

std::int64_t takeNumber(const unsigned char* at) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | at[i];
  return static_cast<std::int64_t>(bits);
}

// What no store could have given: the cursor was made by hand.
bool plausible(SchoolOrder order, const SchoolKeyset& place) {
  // An id below 1, a negative count, or more bad than recent records is refused even when the hash
  // matches.
  if (place.id < 1) return false;
  switch (order) {
    case SchoolOrder::kTrouble:
      return place.lastSeen >= 0 && place.recentBad >= 0 && place.recentRecords >= place.recentBad;
    case SchoolOrder::kName:
      return !place.schoolKey.empty();
    case SchoolOrder::kRecords:
      return place.records >= 0;
    case SchoolOrder::kLastSeen:
      break;
  }
  return place.lastSeen >= 0;
}

}  // namespace

std::string encodeSchoolCursor(const SchoolCursor& cursor) {
  // Layout: version, order byte, id, the order's numbers, then for kName the raw key bytes.
  std::vector<unsigned char> bytes = {kVersion, orderByte(cursor.order)};
  putNumber(bytes, cursor.place.id);
  for (auto field : numbersOf(cursor.order)) putNumber(bytes, cursor.place.*field);
  if (cursor.order == SchoolOrder::kName) {
    bytes.insert(bytes.end(), cursor.place.schoolKey.begin(), cursor.place.schoolKey.end());
  }
  auto check = checkOf(bytes);
  bytes.insert(bytes.end(), check.begin(), check.end());
  std::string text(
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts a terminating NUL, which is cut off here.
  text.resize(text.find('\0'));
  return text;
}

std::optional<SchoolCursor> decodeSchoolCursor(std::string_view text) {
  // Empty or over-long text is refused before any decoding work.
  if (text.empty() || text.size() > kMaxCursorBytes) return std::nullopt;
  // Base64 decodes to fewer bytes than characters, so text.size() bytes always suffice.
  std::vector<unsigned char> bytes(text.size());
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(size);
  // Version, order, id and check make 16 bytes, the smallest possible cursor.
  if (bytes.size() < 2 + 8 + kCheckBytes || bytes[0] != kVersion) return std::nullopt;
  std::vector<unsigned char> body(bytes.begin(), bytes.end() - kCheckBytes);
  auto check = checkOf(body);
  // The check is compared with sodium_memcmp, which takes the same time whatever bytes differ.
  if (sodium_memcmp(check.data(), bytes.data() + body.size(), kCheckBytes) != 0) {
    return std::nullopt;
  }
  auto order = orderOfByte(body[1]);
  if (!order) return std::nullopt;
  SchoolCursor cursor;
  cursor.order = *order;
  std::vector<std::int64_t SchoolKeyset::*> numbers = numbersOf(*order);
  std::size_t fixed = 2 + 8 * (1 + numbers.size());
  bool keyFollows = *order == SchoolOrder::kName;
  // kName needs at least one key byte past the fixed part; other orders must match it exactly, for
  // example 18 bytes for kRecords.
  if (keyFollows ? body.size() <= fixed : body.size() != fixed) return std::nullopt;
  cursor.place.id = takeNumber(body.data() + 2);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    cursor.place.*numbers[i] = takeNumber(body.data() + 10 + 8 * i);
  }
  if (keyFollows) cursor.place.schoolKey.assign(body.begin() + fixed, body.end());
  // Values the store could not give are refused, so a hand-built cursor never reaches a query.
  if (!plausible(*order, cursor.place)) return std::nullopt;
  return cursor;
}

}  // namespace netcheck::server
