/*
 * Reads parts of a parsed request and sets headers on a reply. Header names compare ASCII
 * case-insensitively. Query parameters are split on "&" and "=" and percent-decoded with form
 * rules before they are compared or returned.
 */
#include "http/message.h"

#include <cctype>

namespace netcheck::server {
namespace {

// The cast to unsigned char keeps bytes above 127 valid arguments for tolower.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style percent decoding: "+" is a space, a bad escape stays as it is.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // The escape needs two more characters after the "%": in "a%4" it is copied as plain text.
    if (c == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2*16+15 = 47, the byte "/".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// This is a linear scan in sent order, so the first of several same-named headers wins.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  std::string_view whole(target);
  // When there is no "?", find gives npos and substr returns the whole target.
  return whole.substr(0, whole.find('?'));
}

std::optional<std::string> HttpRequest::query(std::string_view name) const {
  std::string_view whole(target);
  std::size_t mark = whole.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = whole.substr(mark + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // For the last pair there is no "&", so rest becomes empty and the loop ends after it.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    // The key is decoded before comparing, so "a%62c" matches "abc".
    std::string key = percentDecode(pair.substr(0, eq));
    if (key != name) continue;
    // "?flag" yields an empty string, which tells a bare key apart from an absent one (nullopt).
    if (eq == std::string_view::npos) return std::string();
    return percentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Replaces the value of the first case-insensitive match, keeping its position and its original
// name spelling. Otherwise it appends the header.
void HttpResponse::set(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoringCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace netcheck::server
