#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace netcheck::server {

// The bytes [first, last] of a body, both included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// What a Range header asks of a body of `size` bytes.
struct RangeAnswer {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  ByteRange range;
};

// Reads `bytes=A-B`, `bytes=A-` and `bytes=-N` (one range). Anything else a
// server may ignore (another unit, several ranges, a malformed value) is
// answered whole; a range that starts past the end cannot be satisfied.
RangeAnswer parseRange(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace netcheck::server
