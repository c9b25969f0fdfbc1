// Log lines are made here by hand rather than with a JSON library: a
// request line is made on an I/O thread for every request. The escaping is
// what a JSON library writes for text that is not ASCII-escaped.

#include "log/log_line.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace netcheck::server {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at `text[i]`; 0 when the
// bytes there are not one. `prefix` is set to how many bytes form the
// longest start of a valid sequence, to be replaced as one character.
std::size_t sequenceLength(std::string_view text, std::size_t i, std::size_t& prefix) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    prefix = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    bool inRange = i + k < text.size() && byte(i + k) >= low && byte(i + k) <= high;
    if (!inRange) {
      prefix = k;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// The escaped form of one ASCII byte, or empty when it stands for itself.
std::string_view asciiEscape(unsigned char c, char (&scratch)[8]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (c >= 0x20) return {};
  std::snprintf(scratch, sizeof scratch, "\\u%04x", c);
  return std::string_view(scratch, 6);
}

// Milliseconds with at most three decimals and no trailing zeros, as a
// JSON library prints a double rounded to three decimals ("12.5", "3.0").
void appendMilliseconds(std::string& out, double milliseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", std::round(milliseconds * 1000) / 1000);
  std::string_view number(text);
  while (number.size() > 2 && number.back() == '0' && number[number.size() - 2] != '.') {
    number.remove_suffix(1);
  }
  out += number;
}

void appendMember(std::string& out, std::string_view name, std::string_view value,
                  std::size_t maxValueBytes) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonString(out, value, maxValueBytes);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, std::size_t maxBytes) {
  if (maxBytes < 2) return;
  std::size_t limit = out.size() + maxBytes - 1;  // room for the closing quote
  out.push_back('"');
  char scratch[8];
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    std::size_t used = 1;
    if (c < 0x80) {
      piece = asciiEscape(c, scratch);
      if (piece.empty()) piece = text.substr(i, 1);
    } else {
      std::size_t prefix = 0;
      std::size_t length = sequenceLength(text, i, prefix);
      if (length > 0) {
        piece = text.substr(i, length);
        used = length;
      } else {
        piece = kReplacement;
        used = prefix;
      }
    }
    if (out.size() + piece.size() > limit) break;
    out += piece;
    i += used;
  }
  out.push_back('"');
}

std::string logTimeNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis.count()));
  return text;
}

std::string requestLogLine(const RequestLogEntry& entry) {
  constexpr std::size_t kMaxMethod = 32;
  constexpr std::size_t kMaxClient = 64;
  // Room for everything but the path: the time, the numbers, the names.
  constexpr std::size_t kFixedPart = 256;
  std::string line;
  line.reserve(kFixedPart + entry.path.size());
  line += "{\"time\":\"";
  line += logTimeNow();
  line += '"';
  appendMember(line, "client", entry.client, kMaxClient);
  appendMember(line, "method", entry.method, kMaxMethod);
  appendMember(line, "path", entry.path, kMaxLogLine - kFixedPart);
  line += ",\"status\":";
  line += std::to_string(entry.status);
  line += ",\"bytes\":";
  line += std::to_string(entry.bytes);
  line += ",\"ms\":";
  appendMilliseconds(line, entry.milliseconds);
  if (entry.cut) line += ",\"cut\":true";
  line += '}';
  return line;
}

std::string eventLogLine(std::string_view event, const LogFields& fields) {
  constexpr std::size_t kMaxName = 64;
  // What a member takes beyond its value: ,"name": and the closing brace.
  constexpr std::size_t kMemberOverhead = kMaxName + 8;
  std::string line = "{\"time\":\"";
  line += logTimeNow();
  line += '"';
  appendMember(line, "event", event, kMaxName);
  // Each value may use what is left, shared with the values still to come:
  // a long value is cut, the short ones after it still fit.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const auto& [name, value] = fields[k];
    std::size_t left = kMaxLogLine - 2 > line.size() ? kMaxLogLine - 2 - line.size() : 0;
    std::size_t membersAfter = fields.size() - k;
    if (left < membersAfter * (kMemberOverhead + 2)) break;
    std::size_t share = left / membersAfter - kMemberOverhead;
    line += ",";
    appendJsonString(line, std::string_view(name).substr(0, kMaxName), kMaxName + 2);
    line += ':';
    appendJsonString(line, value, share);
  }
  line += '}';
  return line;
}

}  // namespace netcheck::server
