#pragma once

// Conversions between this program's UTF-8 and the texts Windows hands over:
// UTF-16 from the wide-character API, and bytes in a code page (the OEM one
// of console programs, the ANSI one of redirected input).

#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// UTF-16 of well-formed UTF-8; a malformed sequence becomes U+FFFD.
std::wstring wideFromUTF8(std::string_view text);

// UTF-8 of `text`, or nullopt when it holds an unpaired surrogate.
std::optional<std::string> utf8FromWide(std::wstring_view text);

// UTF-8 of `bytes` read in `codePage` (936 for GBK, CP_OEMCP, CP_ACP), or
// nullopt when a byte sequence is not a character of that code page.
std::optional<std::string> utf8FromCodePage(std::string_view bytes, unsigned codePage);

// Redirected input: the bytes themselves when they are UTF-8, else their
// UTF-8 read in `fallbackCodePage`; bytes neither can read stay as they are.
std::string utf8FromInputBytes(std::string_view bytes, unsigned fallbackCodePage);

}  // namespace netcheck
