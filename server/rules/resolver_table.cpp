#include "rules/resolver_table.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

#include "common/utf8.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kMaxNameBytes = 64;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One key per address, however it was written.
std::string canonical(const IPAddress& address) { return ipText(address); }

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::variant<ResolverTable, std::string> ResolverTable::parse(std::string_view text,
                                                              std::string_view sourceName) {
  ResolverTable table;
  std::map<std::string, int> lineOf;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  int lineNumber = 0;
  auto fail = [&](const std::string& what) {
    return std::string(sourceName) + ":" + std::to_string(lineNumber) + ": " + what;
  };
  while (!text.empty()) {
    ++lineNumber;
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!isValidUTF8(line)) return fail("not valid UTF-8");
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return fail("expected ADDR,NAME");
    std::string_view addressText = trimBlanks(line.substr(0, comma));
    std::string_view name = trimBlanks(line.substr(comma + 1));
    auto address = parseIP(addressText);
    if (!address) return fail("not an IP address: " + std::string(addressText));
    if (name.empty()) return fail("no name after the comma");
    if (name.size() > kMaxNameBytes) return fail("name longer than 64 bytes");
    if (hasControlCharacter(name)) return fail("control character in the name");
    std::string key = canonical(*address);
    auto [it, inserted] = lineOf.try_emplace(key, lineNumber);
    if (!inserted) {
      return fail("address " + key + " already given on line " + std::to_string(it->second));
    }
    table.names_.emplace(key, std::string(name));
  }
  return table;
}

std::variant<ResolverTable, std::string> ResolverTable::load(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return path + ": " + std::strerror(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > kMaxFileBytes) {
      std::fclose(file);
      return path + ": larger than 1 MiB";
    }
  }
  bool failed = std::ferror(file) != 0;
  int error = errno;
  std::fclose(file);
  if (failed) return path + ": " + std::strerror(error);
  return parse(text, path);
}

std::optional<std::string_view> ResolverTable::lookup(const IPAddress& address) const {
  auto it = names_.find(canonical(address));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace netcheck::server
