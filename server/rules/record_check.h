#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/record/client_data.h"

namespace netcheck::server {

// Why a submitted body is not a record: one line of Chinese for the person
// at the console, naming the member at fault or "不是有效的 JSON".
struct RecordRefusal {
  std::string message;
};

// A body is a record when it is valid UTF-8 JSON whose top level is an
// object holding the eight members "school", "local_ip", "public_ip",
// "configured_dns", "interfaces_info", "routes", "outbound_if" and
// "c4_result" as strings; other members are ignored.
std::variant<ClientData, RecordRefusal> checkRecord(std::string_view body);

}  // namespace netcheck::server
