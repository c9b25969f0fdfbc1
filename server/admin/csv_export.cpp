#include "admin/csv_export.h"

#include <memory>

#include "admin/responses.h"
#include "common/text_join.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kColumns[] = {
    "id",          "received_at",    "peer_ip",         "school",       "school_key", "local_ip",
    "public_ip",   "public_carrier", "configured_dns",  "dns_carriers", "c4_result",  "verdict",
    "ip_mismatch", "outbound_if",    "interfaces_info", "routes"};

}  // namespace

void appendCsvCell(std::string& out, std::string_view text) {
  // OWASP's list of characters that start a formula in some spreadsheet.
  bool formula =
      !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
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

BodySource csvExportSource(RecordStore& store, int pageRecords) {
  struct Progress {
    bool headerSent = false;
    bool done = false;
    std::int64_t after = 0;  // the id of the last record sent
  };
  auto progress = std::make_shared<Progress>();
  return [&store, pageRecords, progress]() -> std::optional<std::string> {
    if (!progress->headerSent) {
      progress->headerSent = true;
      return csvHeader();
    }
    if (progress->done) return std::string();
    auto page = store.recordsAfter(progress->after, pageRecords);
    if (!page) return std::nullopt;
    if (page->size() < static_cast<std::size_t>(pageRecords)) progress->done = true;
    if (page->empty()) return std::string();
    std::string piece;
    for (const StoredRecord& record : *page) appendCsvRow(piece, record);
    progress->after = page->back().id;
    return piece;
  };
}

HttpResponse csvExportResponse(RecordStore& store) {
  HttpResponse response;
  response.bodySource = csvExportSource(store);
  response.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
  response.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"netcheck-records.csv\"");
  response.headers.emplace_back("Cache-Control", "no-store");
  return withSecurityHeaders(std::move(response));
}

}  // namespace netcheck::server
