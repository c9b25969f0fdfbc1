/*
 * Splits interfaces_info into items on ';', fields on '|' and list members on ','. For
 * outbound_if, it takes the text before the first space.
 */
#include "rules/interfaces_text.h"

namespace netcheck::server {
namespace {

// The pieces of `text` between `separator`s; none for an empty text.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // An empty text gives no pieces, but "a;" gives "a" and an empty piece; both callers drop empty
  // pieces.
  if (text.empty()) return pieces;
  while (true) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

std::vector<std::string> nonEmptyMembers(std::string_view list) {
  std::vector<std::string> members;
  for (std::string_view member : splitAt(list, ',')) {
    if (!member.empty()) members.emplace_back(member);
  }
  return members;
}

}  // namespace

std::vector<InterfaceEntry> parseInterfacesInfo(std::string_view text) {
  std::vector<InterfaceEntry> entries;
  for (std::string_view item : splitAt(text, ';')) {
    if (item.empty()) continue;
    std::vector<std::string_view> fields = splitAt(item, '|');
    InterfaceEntry entry;
    // splitAt on a non-empty item gives at least one field, so fields[0] exists; "en0" alone gives
    // a name with no addresses or nameservers.
    entry.name = fields[0];
    if (fields.size() > 1) entry.addresses = nonEmptyMembers(fields[1]);
    if (fields.size() > 2) entry.nameservers = nonEmptyMembers(fields[2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string_view outboundInterfaceName(std::string_view outboundIF) {
  return outboundIF.substr(0, outboundIF.find(' '));
}

}  // namespace netcheck::server
