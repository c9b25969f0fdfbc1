#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"

namespace netcheck::server {

// How the view names an answer from 198.18.0.0/15 instead of a carrier.
inline constexpr std::string_view kFakeAddressText = "代理软件的虚假地址";

// One "ADDR (LABEL)" of the probe's answer list as the check program sent it.
struct ProbeAnswer {
  std::string text;                    // the address part as written
  std::optional<IPAddress> address;    // empty when `text` is no address
  std::string label;                   // the check program's label, may be empty
  bool fake = false;                   // inside 198.18.0.0/15
};

// Proxy software that answers DNS itself hands out addresses from
// 198.18.0.0/15 (the benchmarking range), whatever the check program labelled them.
bool isFakeAddress(const IPAddress& address);

// The answers of a c4_result text, in order; none when the probe failed
// ("解析失败: ...") or sent nothing.
std::vector<ProbeAnswer> splitProbeAnswers(std::string_view c4Result);

// Whether c4_result says the probe failed (empty or "解析失败: ...").
bool probeFailed(std::string_view c4Result);

}  // namespace netcheck::server
