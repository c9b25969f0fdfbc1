#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 sequences as RFC 3629 defines them, for the encoders and decoders of
// both programs.
namespace netcheck {

// The length of the well-formed UTF-8 sequence at `text[pos]`, or 0 when
// there is none (overlong form, surrogate, above U+10FFFF, cut sequence).
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

// Whether all of `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF, not a surrogate).
void appendUTF8(std::string& out, std::uint32_t codePoint);

}  // namespace netcheck
