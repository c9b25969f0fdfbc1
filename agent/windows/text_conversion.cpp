/*
 * Converts between UTF-8, Windows UTF-16 and code-page bytes with the API's two-pass pattern: a
 * first call with no buffer measures the output length, and a second fills a string of exactly
 * that size. Code-page bytes go to UTF-16 first and then through utf8FromWide. utf8FromInputBytes
 * keeps valid UTF-8, falls back to a code page, and keeps the raw bytes when both fail.
 */
#include "windows/text_conversion.h"

#include <windows.h>

#include <climits>

#include "common/utf8.h"

namespace netcheck {

std::wstring wideFromUTF8(std::string_view text) {
  // The API takes int lengths, so longer text gives an empty result, as empty text does; empty
  // input never reaches a zero-length call.
  if (text.empty() || text.size() > INT_MAX) return {};
  int size = static_cast<int>(text.size());
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::optional<std::string> utf8FromWide(std::wstring_view text) {
  // Empty text is a valid empty result, while text too long for an int length is nullopt.
  if (text.empty()) return std::string();
  if (text.size() > INT_MAX) return std::nullopt;
  int size = static_cast<int>(text.size());
  int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                   nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}

std::optional<std::string> utf8FromCodePage(std::string_view bytes, unsigned codePage) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > INT_MAX) return std::nullopt;
  int size = static_cast<int>(bytes.size());
  // Without MB_ERR_INVALID_CHARS a byte outside the code page would turn
  // into a default character silently.
  int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  // The filling pass must write exactly the measured length; any other count is treated as
  // failure.
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(),
                          length) != length) {
    return std::nullopt;
  }
  return utf8FromWide(wide);
}

std::string utf8FromInputBytes(std::string_view bytes, unsigned fallbackCodePage) {
  // Valid UTF-8 wins even when the same bytes would also read in the fallback code page.
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::optional<std::string> converted = utf8FromCodePage(bytes, fallbackCodePage);
  if (converted) return *converted;
  return std::string(bytes);
}

}  // namespace netcheck
