#include "reportclient/public_ip_decoder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace netcheck {
namespace {

// U+FFFD, which stands for what is not a character in the "ip" text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A member name that means "ip": only ASCII letters fold, so no other key
// (Unicode look-alikes included) matches.
bool isIPMemberName(std::string_view key) {
  auto folded = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return key.size() == 2 && folded(key[0]) == 'i' && folded(key[1]) == 'p';
}

// Reads the first JSON value of a text and keeps the top-level "ip" text. It
// checks syntax only, as a decoder into one string field does: numbers of any
// size, any bytes and any \u escapes in strings other than that field are fine.
class PublicIPScanner {
 public:
  explicit PublicIPScanner(std::string_view text) : text_(text) {}

  std::optional<std::string> decode() {
    skipWhiteSpace();
    if (atEnd()) return std::nullopt;
    if (peek() == 'n') {
      if (!literal("null")) return std::nullopt;
      return std::string();
    }
    if (peek() != '{') return std::nullopt;
    if (!topLevelObject()) return std::nullopt;
    return ip_;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipWhiteSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool consume(char c) {
    skipWhiteSpace();
    if (atEnd() || peek() != c) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::size_t digits() {
    std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ - start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, whatever its magnitude.
  bool number() {
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return false;
    }
    return true;
  }

  std::optional<std::uint32_t> hexQuad() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // A \u escape after its backslash and 'u'; a surrogate pair takes the next
  // escape too, and a surrogate without its partner becomes U+FFFD.
  bool unicodeEscape(std::string& out) {
    std::optional<std::uint32_t> unit = hexQuad();
    if (!unit) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      std::size_t afterHigh = pos_;
      pos_ += 2;
      std::optional<std::uint32_t> low = hexQuad();
      if (!low) return false;
      if (*low >= 0xDC00 && *low <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        return true;
      }
      pos_ = afterHigh;  // the next escape stands on its own
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      out += kReplacement;
      return true;
    }
    appendUTF8(out, *unit);
    return true;
  }

  // A string starting at its opening quote; its text, with each byte that is
  // not part of well-formed UTF-8 replaced by U+FFFD.
  std::optional<std::string> string() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (!atEnd()) {
      auto c = static_cast<std::uint8_t>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (text_.size() - pos_ < 2) return std::nullopt;
        char escape = text_[pos_ + 1];
        pos_ += 2;
        switch (escape) {
          case '"':
          case '\\':
          case '/':
            out += escape;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u':
            if (!unicodeEscape(out)) return std::nullopt;
            break;
          default:
            return std::nullopt;
        }
        continue;
      }
      std::size_t length = utf8SequenceLength(text_, pos_);
      if (length == 0) {
        out += kReplacement;
        ++pos_;
        continue;
      }
      out += text_.substr(pos_, length);
      pos_ += length;
    }
    return std::nullopt;
  }

  // Any value, nested ones included, checked for syntax and dropped. Nesting
  // is tracked on a stack of its own, so depth costs no call stack.
  bool skipValue() {
    std::vector<char> open;  // '{' or '['
    while (true) {
      skipWhiteSpace();
      if (atEnd()) return false;
      char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        skipWhiteSpace();
        char close = c == '{' ? '}' : ']';
        if (!atEnd() && peek() == close) {
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (!number()) {
        return false;
      }
      // A value ended: close what it ends and go on to the next element.
      while (true) {
        if (open.empty()) return true;
        skipWhiteSpace();
        if (atEnd()) return false;
        char next = peek();
        ++pos_;
        if (next == ',') {
          if (open.back() == '{' && !memberName()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon, the name dropped.
  bool memberName() {
    skipWhiteSpace();
    return string() && consume(':');
  }

  // The top-level object: each "ip" member must be a string or null; the
  // last string one gives the text.
  bool topLevelObject() {
    ++pos_;  // '{'
    if (consume('}')) return true;
    while (true) {
      skipWhiteSpace();
      std::optional<std::string> name = string();
      if (!name || !consume(':')) return false;
      skipWhiteSpace();
      if (atEnd()) return false;
      if (!isIPMemberName(*name)) {
        if (!skipValue()) return false;
      } else if (peek() == '"') {
        std::optional<std::string> value = string();
        if (!value) return false;
        ip_ = std::move(*value);
      } else if (!literal("null")) {
        return false;  // a number, boolean, object or array where text belongs
      }
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string ip_;
};

}  // namespace

std::optional<std::string> decodePublicIP(std::string_view body) {
  return PublicIPScanner(body).decode();
}

}  // namespace netcheck
