#include "admin/csv_export.h"

#include <algorithm>
#include <memory>

#include "admin/bounded_reads.h"
#include "admin/responses.h"
#include "view/verdict_labels.h"
#include "common/text_join.h"
#include "view/local_time.h"

namespace netcheck::server {
namespace {

// The record page's labels; the data API keeps the field names.
constexpr std::string_view kColumns[] = {
    "编号",       "上报时间（UTC）", "客户端地址",   "学校",       "归类名称", "本机地址",
    "出口地址",   "出口运营商",      "配置的 DNS",   "DNS 运营商", "探测结果", "判定",
    "地址不一致", "出口网卡",        "探测所用 DNS", "网卡",       "路由表"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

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
                               std::string(verdictLabel(derived.verdict).label),
                               derived.ipMismatch ? "是" : "否",
                               data.OutboundIF,
                               derived.probeDNS,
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

bool CsvFilter::matches(const StoredRecord& record) const {
  const DerivedFields& derived = record.derived;
  if (verdict && derived.verdict != *verdict) return false;
  if (carrier && derived.publicCarrier != *carrier &&
      std::find(derived.dnsCarriers.begin(), derived.dnsCarriers.end(), *carrier) ==
          derived.dnsCarriers.end()) {
    return false;
  }
  if (search && !contains(derived.schoolKey, *search) && !contains(record.data.School, *search)) {
    return false;
  }
  if (from || to) {
    std::int64_t at = parseUtc(record.receivedAt).value_or(0);
    if (from && at < *from) return false;
    if (to && at >= *to) return false;
  }
  return true;
}

BodySource csvExportSource(RecordStore& store, CsvFilter filter, int pageRecords,
                           std::size_t maxPieceBytes) {
  struct Progress {
    bool headerSent = false;
    bool finished = false;
    std::int64_t after = 0;  // the id of the last record sent
  };
  auto progress = std::make_shared<Progress>();
  return [&store, filter = std::move(filter), pageRecords, maxPieceBytes,
          progress]() -> std::optional<std::string> {
    if (!progress->headerSent) {
      progress->headerSent = true;
      return csvHeader();
    }
    if (progress->finished) return std::string();
    // A piece is read a few records at a time and ends at `pageRecords`
    // records or once it holds `maxPieceBytes`.
    std::string piece;
    int rows = 0;
    int kept = 0;
    // An empty piece would end the body, so a piece with nothing that
    // matches yet goes on reading.
    while ((rows < pageRecords || piece.empty()) && piece.size() < maxPieceBytes) {
      // Past `pageRecords` with nothing kept yet: another page's worth.
      int left = rows < pageRecords ? pageRecords - rows : pageRecords;
      int wanted = std::min(
          left, recordsToRead(piece.size(), static_cast<std::size_t>(kept), maxPieceBytes));
      auto read = store.recordsAfter(progress->after, wanted);
      if (!read) return std::nullopt;
      for (const StoredRecord& record : *read) {
        // The rest of the read waits for the next piece.
        if (piece.size() >= maxPieceBytes) return piece;
        progress->after = record.id;
        ++rows;
        if (!filter.matches(record)) continue;
        appendCsvRow(piece, record);
        ++kept;
      }
      if (read->size() < static_cast<std::size_t>(wanted)) {
        progress->finished = true;
        break;
      }
    }
    return piece;
  };
}

HttpResponse csvExportResponse(RecordStore& store, CsvFilter filter) {
  HttpResponse response;
  response.bodySource = csvExportSource(store, std::move(filter));
  response.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
  response.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"netcheck-records.csv\"");
  response.headers.emplace_back("Cache-Control", "no-store");
  return withSecurityHeaders(std::move(response));
}

}  // namespace netcheck::server
