#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"

namespace netcheck {

// "a (carrier), b (carrier)": only the answers with an IPv4 form (written
// dotted) when there is any, otherwise every answer; order and repeats kept.
std::string formatAnswers(const std::vector<IPAddress>& ips);

// "解析失败: " followed by `cause`.
std::string formatLookupFailure(std::string_view cause);

}  // namespace netcheck
