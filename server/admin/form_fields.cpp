/*
 * Parses the two text formats the admin pages receive. Form bodies are split on '&' and '=' and
 * decoded by formDecode. Cookie headers are split on ';' with names and values trimmed by
 * trimSpaces. Both walk the input as string_views and copy out only the decoded names and values.
 */
#include "admin/form_fields.h"

namespace netcheck::server {
namespace {

// A return of -1 marks a non-hex character, so the caller can reject the escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Two characters must follow '%': a trailing "%" or "%4" makes the whole decode fail.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigit(text[i + 1]);
    int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Worked example: "%41" gives 4*16+1 = 65, the letter A, and i then skips both hex digits.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseFormBody(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pairs, such as those from "a=1&&b=2" or a trailing '&', are skipped.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    auto value =
        formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    // emplace does not overwrite, so the first value of a repeated name is kept.
    fields.emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    auto semicolon = cookieHeader.find(';');
    std::string_view pair = trimSpaces(cookieHeader.substr(0, semicolon));
    cookieHeader = semicolon == std::string_view::npos ? std::string_view()
                                                       : cookieHeader.substr(semicolon + 1);
    auto eq = pair.find('=');
    // Pairs without '=' are ignored, and the first cookie whose trimmed name matches wins.
    if (eq == std::string_view::npos) continue;
    if (trimSpaces(pair.substr(0, eq)) != name) continue;
    std::string_view value = trimSpaces(pair.substr(eq + 1));
    // Only one surrounding pair of double quotes is removed; the contents are kept as they are.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace netcheck::server
