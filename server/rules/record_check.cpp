#include "rules/record_check.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/utf8.h"
#include "rules/school_key.h"

namespace netcheck::server {
namespace {

constexpr std::array<std::string_view, 8> kMembers{"school",         "local_ip",        "public_ip",
                                                   "configured_dns", "interfaces_info", "routes",
                                                   "outbound_if",    "c4_result"};

// One of the eight members as met in the top-level object.
struct MemberSeen {
  int count = 0;
  bool isString = false;
  std::string value;
};

// A strict RFC 8259 reader that keeps only the top-level object's string
// members. Nesting is walked with an explicit stack, so no input can exhaust
// the call stack; numbers are checked for form, never converted, so no size
// of number is an error.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  // Reads the whole text; false when it is not one JSON value.
  bool read() {
    enum class Step { kValue, kKey, kAfterValue };
    std::vector<char> open;  // '{' or '[' for each container entered
    int pendingMember = -1;  // the eight-member index whose value comes next
    skipSpace();
    topIsObject_ = peek() == '{';
    Step step = Step::kValue;
    for (;;) {
      skipSpace();
      if (step == Step::kValue) {
        int member = pendingMember;
        pendingMember = -1;
        char c = peek();
        if (c == '{' || c == '[') {
          ++pos_;
          open.push_back(c);
          skipSpace();
          char close = c == '{' ? '}' : ']';
          if (peek() == close) {
            ++pos_;
            open.pop_back();
            step = Step::kAfterValue;
          } else {
            step = c == '{' ? Step::kKey : Step::kValue;
          }
          continue;
        }
        if (c == '"') {
          std::string* out = nullptr;
          if (member >= 0) {
            members_[member].isString = true;
            members_[member].value.clear();
            out = &members_[member].value;
          }
          if (!readString(out)) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!readNumber()) return false;
        } else if (!readWord("true") && !readWord("false") && !readWord("null")) {
          return false;
        }
        step = Step::kAfterValue;
        continue;
      }
      if (step == Step::kKey) {
        if (peek() != '"') return false;
        bool topLevel = open.size() == 1;
        std::string key;
        if (!readString(topLevel ? &key : nullptr)) return false;
        skipSpace();
        if (peek() != ':') return false;
        ++pos_;
        if (topLevel) pendingMember = memberIndex(key);
        if (pendingMember >= 0) {
          ++members_[pendingMember].count;
          members_[pendingMember].isString = false;
        }
        step = Step::kValue;
        continue;
      }
      // After a value: the end of the text, a comma or a closing bracket.
      if (open.empty()) return pos_ == text_.size();
      char c = peek();
      if (c == ',') {
        ++pos_;
        step = open.back() == '{' ? Step::kKey : Step::kValue;
        continue;
      }
      if (c != (open.back() == '{' ? '}' : ']')) return false;
      ++pos_;
      open.pop_back();
    }
  }

  bool topIsObject() const { return topIsObject_; }
  std::array<MemberSeen, 8>& members() { return members_; }

 private:
  static int memberIndex(std::string_view key) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool readWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool readDigits() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool readNumber() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!readDigits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!readDigits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!readDigits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u".
  bool readHex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool readEscape(std::string* out) {
    char c = peek();
    ++pos_;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (c != 'u') {
      if (out != nullptr) *out += plain;
      return true;
    }
    std::uint32_t cp = 0;
    if (!readHex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!readWord("\\u") || !readHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) appendUTF8(*out, cp);
    return true;
  }

  // A string at `pos_` (its opening quote); its value goes to `out` if given.
  // What needs no decoding (plain ASCII and well-formed UTF-8) goes over in
  // one piece up to the next escape or the closing quote.
  bool readString(std::string* out) {
    ++pos_;
    std::size_t run = pos_;
    auto flush = [&] {
      if (out != nullptr) out->append(text_.data() + run, pos_ - run);
    };
    for (;;) {
      skipPlainASCII();
      if (pos_ >= text_.size()) return false;
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c == '\\') {
        flush();
        ++pos_;
        if (!readEscape(out)) return false;
        run = pos_;
        continue;
      }
      if (c < 0x20) return false;
      std::size_t length = utf8SequenceLength(text_, pos_);
      if (length == 0) return false;
      pos_ += length;
    }
  }

  // Moves `pos_` to the next byte that is not plain ASCII (a quote, a
  // backslash, a control character, a byte >= 0x80) or to the end; eight
  // bytes at a time while none of them is.
  void skipPlainASCII() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Whether any byte of `w` is zero; exact for "any" (not for which).
    auto hasZero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    while (text_.size() - pos_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, text_.data() + pos_, 8);
      bool special = (w & kHighs) != 0 || ((w - kOnes * 0x20) & ~w & kHighs) != 0 ||
                     hasZero(w ^ (kOnes * '"')) || hasZero(w ^ (kOnes * '\\'));
      if (special) break;
      pos_ += 8;
    }
    while (pos_ < text_.size() && isPlainASCII(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  static bool isPlainASCII(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool topIsObject_ = false;
  std::array<MemberSeen, 8> members_;
};

RecordRefusal refusal(std::string message) { return RecordRefusal{std::move(message)}; }

}  // namespace

std::variant<ClientData, RecordRefusal> checkRecord(std::string_view body) {
  RecordReader reader(body);
  if (!reader.read()) return refusal("不是有效的 JSON");
  if (!reader.topIsObject()) return refusal("记录不是 JSON 对象");

  auto& seen = reader.members();
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    std::string name(kMembers[i]);
    if (seen[i].count == 0) return refusal("缺少字段 " + name);
    if (seen[i].count > 1) return refusal("字段 " + name + " 重复出现");
    if (!seen[i].isString) return refusal("字段 " + name + " 不是字符串");
    // PostgreSQL text cannot hold U+0000, and no real record has one.
    if (seen[i].value.find('\0') != std::string::npos)
      return refusal("字段 " + name + " 含有空字符");
  }
  ClientData record;
  std::string* fields[] = {&record.School,        &record.LocalIP,        &record.PublicIP,
                           &record.ConfiguredDNS, &record.InterfacesInfo, &record.Routes,
                           &record.OutboundIF,    &record.C4Result};
  for (std::size_t i = 0; i < kMembers.size(); ++i) *fields[i] = std::move(seen[i].value);
  // A nameless record would group under no school and link nowhere.
  if (schoolKey(record.School).empty()) return refusal("学校名称为空");
  return record;
}

}  // namespace netcheck::server
