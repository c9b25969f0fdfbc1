// The record check against nlohmann/json as an independent reader: what it
// calls invalid JSON nlohmann rejects too, what nlohmann accepts it reads,
// and an accepted record holds exactly the eight strings nlohmann sees.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/record/client_data.h"
#include "rules/record_check.h"

namespace {

const char* const kMembers[] = {"school",          "local_ip", "public_ip",   "configured_dns",
                                "interfaces_info", "routes",   "outbound_if", "c4_result"};

void checkAgainstDocument(std::string_view input, const netcheck::ClientData& record) {
  auto document = nlohmann::json::parse(input, nullptr, false);
  if (document.is_discarded() || !document.is_object()) std::abort();
  const std::string* fields[] = {&record.School,        &record.LocalIP,        &record.PublicIP,
                                 &record.ConfiguredDNS, &record.InterfacesInfo, &record.Routes,
                                 &record.OutboundIF,    &record.C4Result};
  for (int i = 0; i < 8; ++i) {
    auto it = document.find(kMembers[i]);
    if (it == document.end() || !it->is_string() || it->get<std::string>() != *fields[i]) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto result = netcheck::server::checkRecord(input);
  // nlohmann skips a leading byte order mark, ends the text at a NUL byte,
  // and refuses numbers beyond a double's range, which are valid JSON.
  bool withBOM = input.starts_with("\xEF\xBB\xBF");
  bool withNUL = input.find('\0') != std::string_view::npos;
  bool nlohmannAccepts = nlohmann::json::accept(input);

  if (auto* refusal = std::get_if<netcheck::server::RecordRefusal>(&result)) {
    const std::string& message = refusal->message;
    if (message.empty() || message.find('\n') != std::string::npos) std::abort();
    bool invalid = message == "不是有效的 JSON";
    if (invalid && nlohmannAccepts && !withBOM && !withNUL) std::abort();
    if (!invalid && !nlohmannAccepts) return 0;  // a number nlohmann cannot hold
    if (!invalid && message != "记录不是 JSON 对象" && message.find("字段") == std::string::npos) {
      std::abort();
    }
    return 0;
  }
  const auto& record = std::get<netcheck::ClientData>(result);
  if (withBOM || withNUL) std::abort();
  if (nlohmannAccepts) checkAgainstDocument(input, record);
  // What is accepted survives the agent's own encoding unchanged.
  auto again = netcheck::server::checkRecord(netcheck::toJSON(record));
  const auto* reread = std::get_if<netcheck::ClientData>(&again);
  if (reread == nullptr || netcheck::toJSON(*reread) != netcheck::toJSON(record)) std::abort();
  return 0;
}
