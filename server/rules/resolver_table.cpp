/*
 * Builds the resolver table from ADDR,NAME text. forEachTableLine hands over each data line, which
 * is split at its first comma. The address is parsed and the name checked, then the name is stored
 * under the address's canonical text, and lookup canonicalizes its query the same way. load reads
 * the file under a 1 MiB cap, then parses it.
 */
#include "rules/resolver_table.h"

#include <map>

#include "rules/table_file.h"

namespace netcheck::server {
namespace {

constexpr std::size_t kMaxFileBytes = 1024 * 1024;
constexpr std::size_t kMaxNameBytes = 64;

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
  auto failure = forEachTableLine(
      text, sourceName, [&](std::string_view line, int lineNumber) -> std::optional<std::string> {
        std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) return "expected ADDR,NAME";
        std::string_view addressText = trimBlanks(line.substr(0, comma));
        std::string_view name = trimBlanks(line.substr(comma + 1));
        auto address = parseIP(addressText);
        if (!address) return "not an IP address: " + std::string(addressText);
        if (name.empty()) return "no name after the comma";
        // The limit counts bytes, not characters, so a name of three-byte Chinese characters may
        // hold at most 21 of them.
        if (name.size() > kMaxNameBytes) return "name longer than 64 bytes";
        if (hasControlCharacter(name)) return "control character in the name";
        std::string key = canonical(*address);
        auto [it, inserted] = lineOf.try_emplace(key, lineNumber);
        if (!inserted) {
          return "address " + key + " already given on line " + std::to_string(it->second);
        }
        table.names_.emplace(key, std::string(name));
        return std::nullopt;
      });
  if (failure) return *failure;
  return table;
}

std::variant<ResolverTable, std::string> ResolverTable::load(const std::string& path) {
  std::string text;
  if (auto failure = readTableFile(path, kMaxFileBytes, text)) return *failure;
  return parse(text, path);
}

std::optional<std::string_view> ResolverTable::lookup(const IPAddress& address) const {
  auto it = names_.find(canonical(address));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace netcheck::server
