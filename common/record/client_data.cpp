/*
 * Serialises ClientData as one compact JSON object, each field a string under a fixed key, in the
 * order of the table below.
 */
#include "common/record/client_data.h"

#include <string_view>
#include <utility>

#include "common/record/json_string.h"

namespace netcheck {

std::string toJSON(const ClientData& data) {
  const std::pair<std::string_view, const std::string*> members[] = {
      {"school", &data.School},
      {"local_ip", &data.LocalIP},
      {"public_ip", &data.PublicIP},
      {"configured_dns", &data.ConfiguredDNS},
      {"interfaces_info", &data.InterfacesInfo},
      {"routes", &data.Routes},
      {"outbound_if", &data.OutboundIF},
      {"c4_result", &data.C4Result},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // out holds just "{" before the first member, so a comma goes before every member but the
    // first, e.g. {"school":"A","local_ip":"B",...}.
    if (out.size() > 1) out += ',';
    appendJSONString(out, key);
    out += ':';
    appendJSONString(out, *value);
  }
  out += '}';
  return out;
}

}  // namespace netcheck
