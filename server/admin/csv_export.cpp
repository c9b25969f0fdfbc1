#include "admin/csv_export.h"

#include "common/text_join.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kColumns[] = {
    "id",          "received_at",    "peer_ip",         "school",       "school_key", "local_ip",
    "public_ip",   "public_carrier", "configured_dns",  "dns_carriers", "c4_result",  "verdict",
    "ip_mismatch", "outbound_if",    "interfaces_info", "routes"};

}  // namespace

void appendCsvCell(std::string& out, std::string_view text) {
  bool formula =
      !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@');
  bool quote = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csvHeader() {
  std::string out = "\xEF\xBB\xBF";
  bool first = true;
  for (auto column : kColumns) {
    if (!first) out += ',';
    first = false;
    out += column;
  }
  out += "\r\n";
  return out;
}

void appendCsvRow(std::string& out, const StoredRecord& record) {
  const ClientData& data = record.data;
  const DerivedFields& derived = record.derived;
  const std::string cells[] = {std::to_string(record.id),
                               record.receivedAt,
                               record.peerIP,
                               data.School,
                               derived.schoolKey,
                               data.LocalIP,
                               data.PublicIP,
                               derived.publicCarrier,
                               data.ConfiguredDNS,
                               joinTexts(derived.dnsCarriers, ", "),
                               data.C4Result,
                               derived.verdict,
                               derived.ipMismatch ? "true" : "false",
                               data.OutboundIF,
                               data.InterfacesInfo,
                               data.Routes};
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) out += ',';
    first = false;
    appendCsvCell(out, cell);
  }
  out += "\r\n";
}

}  // namespace netcheck::server
