#pragma once

#include <cstddef>
#include <string_view>

namespace netcheck::server {

// The length of the well-formed UTF-8 sequence at `text[pos]`, or 0 when
// there is none (overlong form, surrogate, above U+10FFFF, cut sequence).
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

// Whether all of `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

}  // namespace netcheck::server
