#include "admin/csv_export.h"

#include <algorithm>
#include <memory>

#include "admin/bounded_reads.h"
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

BodySource csvExportSource(RecordStore& store, int pageRecords, std::size_t maxPieceBytes) {
  struct Progress {
    bool headerSent = false;
    bool done = false;
    std::int64_t after = 0;  // the id of the last record sent
  };
  auto progress = std::make_shared<Progress>();
  return [&store, pageRecords, maxPieceBytes, progress]() -> std::optional<std::string> {
    if (!progress->headerSent) {
      progress->headerSent = true;
      return csvHeader();
    }
    if (progress->done) return std::string();
    // A piece is read a few records at a time and ends at `pageRecords`
    // records or once it holds `maxPieceBytes`.
    std::string piece;
    int rows = 0;
    while (rows < pageRecords && piece.size() < maxPieceBytes) {
      int wanted = std::min(pageRecords - rows,
                            recordsToRead(piece.size(), static_cast<std::size_t>(rows), maxPieceBytes));
      auto read = store.recordsAfter(progress->after, wanted);
      if (!read) return std::nullopt;
      for (const StoredRecord& record : *read) {
        // The rest of the read waits for the next piece.
        if (piece.size() >= maxPieceBytes) return piece;
        appendCsvRow(piece, record);
        progress->after = record.id;
        ++rows;
      }
      if (read->size() < static_cast<std::size_t>(wanted)) {
        progress->done = true;
        break;
      }
    }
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
