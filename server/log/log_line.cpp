// Log lines are made here by hand rather than with a JSON library: a
// request line is made on an I/O thread for every request. The escaping is
// what a JSON library writes for text that is not ASCII-escaped.

#include "log/log_line.h"

#include <algorithm>
#include <charconv>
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

// An ASCII byte JSON takes as it is.
bool standsForItself(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Milliseconds with at most three decimals and no trailing zeros, as a
// JSON library prints a double rounded to three decimals ("12.5", "3.0").
void appendMilliseconds(std::string& out, double milliseconds) {
  if (!(milliseconds >= 0) || milliseconds > 1e12) milliseconds = 0;
  auto thousandths = static_cast<std::uint64_t>(std::llround(milliseconds * 1000));
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, thousandths / 1000).ptr;
  *end++ = '.';
  unsigned fraction = static_cast<unsigned>(thousandths % 1000);
  char digits[3] = {static_cast<char>('0' + fraction / 100),
                    static_cast<char>('0' + fraction / 10 % 10),
                    static_cast<char>('0' + fraction % 10)};
  int kept = 3;
  while (kept > 1 && digits[kept - 1] == '0') --kept;
  for (int k = 0; k < kept; ++k) *end++ = digits[k];
  out.append(text, end);
}

void appendNumber(std::string& out, std::uint64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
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
    // A run of bytes that stand for themselves goes in at once.
    std::size_t run = i;
    while (run < text.size() && standsForItself(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      std::size_t take = std::min(run - i, limit - out.size());
      out.append(text.data() + i, take);
      if (take < run - i) break;
      i = run;
      continue;
    }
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

void appendLogTime(std::string& out) {
  // The text up to the seconds is made again only when the second changes.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedText[24];
  thread_local std::size_t cachedLength = 0;
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  if (seconds != cachedSecond) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    cachedLength = std::strftime(cachedText, sizeof cachedText, "%Y-%m-%dT%H:%M:%S", &utc);
    cachedSecond = seconds;
  }
  out.append(cachedText, cachedLength);
  int m = static_cast<int>(millis.count());
  char tail[6] = {'.', static_cast<char>('0' + m / 100), static_cast<char>('0' + m / 10 % 10),
                  static_cast<char>('0' + m % 10), 'Z', 0};
  out.append(tail, 5);
}

std::string logTimeNow() {
  std::string text;
  appendLogTime(text);
  return text;
}

void appendRequestLogLine(std::string& line, const RequestLogEntry& entry) {
  constexpr std::size_t kMaxMethod = 32;
  constexpr std::size_t kMaxClient = 64;
  // Room for everything but the path: the time, the numbers, the names.
  constexpr std::size_t kFixedPart = 256;
  std::size_t start = line.size();
  line.reserve(start + kFixedPart + std::min(entry.path.size(), kMaxLogLine));
  line += "{\"time\":\"";
  appendLogTime(line);
  line += '"';
  appendMember(line, "client", entry.client, kMaxClient);
  appendMember(line, "method", entry.method, kMaxMethod);
  appendMember(line, "path", entry.path, kMaxLogLine - kFixedPart);
  line += ",\"status\":";
  appendNumber(line, static_cast<std::uint64_t>(std::max(entry.status, 0)));
  line += ",\"bytes\":";
  appendNumber(line, entry.bytes);
  line += ",\"ms\":";
  appendMilliseconds(line, entry.milliseconds);
  if (entry.cut) line += ",\"cut\":true";
  line += '}';
}

std::string requestLogLine(const RequestLogEntry& entry) {
  std::string line;
  appendRequestLogLine(line, entry);
  return line;
}

std::string eventLogLine(std::string_view event, const LogFields& fields) {
  constexpr std::size_t kMaxName = 64;
  // What a member takes beyond its value: ,"name": and the closing brace.
  constexpr std::size_t kMemberOverhead = kMaxName + 8;
  std::string line = "{\"time\":\"";
  appendLogTime(line);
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
