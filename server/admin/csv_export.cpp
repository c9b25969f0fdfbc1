#include "admin/csv_export.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "admin/bounded_reads.h"
#include "admin/responses.h"
#include "view/verdict_labels.h"
#include "common/text_join.h"
#include "rules/probe_answers.h"
#include "view/local_time.h"

namespace netcheck::server {
namespace {

// The record page's labels, the long texts last; the data API keeps the
// field names.
constexpr std::string_view kShortColumns[] = {
    "编号",       "上报时间",     "时差",     "上报时间（UTC）", "学校",       "归类名称",
    "判定",       "出口地址",     "出口运营商", "DNS 运营商",     "探测所用 DNS", "探测结果",
    "配置的 DNS", "本机地址",     "客户端地址", "地址不一致",     "出口网卡"};
constexpr std::string_view kLongColumns[] = {"网卡", "路由表"};

// "2026-12-18 06:32:20" and "UTC+08:00" of a stored UTC time in `time`'s
// zone (a cell starting with '+' would be taken for a formula).
std::pair<std::string, std::string> localParts(const std::string& rfc3339, const LocalTime* time) {
  auto at = parseUtc(rfc3339);
  if (!at) return {rfc3339, ""};
  if (time == nullptr) {
    std::string text = rfc3339.substr(0, 19);
    text[10] = ' ';
    return {text, "UTC+00:00"};
  }
  std::string shown = time->seconds(*at);  // "2026-12-18 06:32:20 +08:00"
  auto space = shown.rfind(' ');
  return {shown.substr(0, space), "UTC" + shown.substr(space + 1)};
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

std::string csvHeader(const CsvLayout& layout) {
  std::string out = "\xEF\xBB\xBF";
  bool first = true;
  auto add = [&](std::string_view column) {
    if (!first) out += ',';
    first = false;
    out += column;
  };
  for (auto column : kShortColumns) {
    if (column == "上报时间") {
      add("上报时间（" + (layout.time ? zoneLabel(layout.time->name()) : std::string("UTC")) + "）");
    } else {
      add(column);
    }
  }
  if (layout.columns == CsvColumns::kAll) {
    for (auto column : kLongColumns) add(column);
  }
  out += "\r\n";
  return out;
}

void appendCsvRow(std::string& out, const StoredRecord& record, const CsvLayout& layout) {
  const ClientData& data = record.data;
  const DerivedFields& derived = record.derived;
  auto [local, offset] = localParts(record.receivedAt, layout.time);
  // A proxy's fake answers name no carrier; say what they are, as the pages do.
  std::string dnsCarriers = derived.verdict == "fake_ip" && derived.dnsCarriers.empty()
                                ? std::string(kFakeAddressText)
                                : joinTexts(derived.dnsCarriers, ", ");
  const std::string cells[] = {std::to_string(record.id),
                               local,
                               offset,
                               record.receivedAt,
                               data.School,
                               derived.schoolKey,
                               std::string(verdictLabel(derived.verdict).label),
                               data.PublicIP,
                               derived.publicCarrier,
                               dnsCarriers,
                               derived.probeDNS,
                               data.C4Result,
                               data.ConfiguredDNS,
                               data.LocalIP,
                               record.peerIP,
                               derived.ipMismatch ? "是" : "否",
                               data.OutboundIF,
                               data.InterfacesInfo,
                               data.Routes};
  std::size_t count = layout.columns == CsvColumns::kAll ? std::size(cells)
                                                         : std::size(kShortColumns);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    appendCsvCell(out, cells[i]);
  }
  out += "\r\n";
}

bool CsvFilter::matches(const StoredRecord& record) const {
  const DerivedFields& derived = record.derived;
  if (verdict && derived.verdict != *verdict) return false;
  if (schoolKeys && schoolKeys->count(derived.schoolKey) == 0) return false;
  if (from || to) {
    std::int64_t at = parseUtc(record.receivedAt).value_or(0);
    if (from && at < *from) return false;
    if (to && at >= *to) return false;
  }
  return true;
}

BodySource csvExportSource(RecordStore& store, CsvFilter filter, CsvLayout layout,
                           int pageRecords, std::size_t maxPieceBytes) {
  struct Progress {
    bool headerSent = false;
    bool finished = false;
    std::int64_t after = 0;  // the id of the last record sent
  };
  auto progress = std::make_shared<Progress>();
  return [&store, filter = std::move(filter), layout, pageRecords, maxPieceBytes,
          progress]() -> std::optional<std::string> {
    if (!progress->headerSent) {
      progress->headerSent = true;
      return csvHeader(layout);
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
      auto read = store.recordsAfter(progress->after, wanted, filter.scope);
      if (!read) return std::nullopt;
      for (const StoredRecord& record : *read) {
        // The rest of the read waits for the next piece.
        if (piece.size() >= maxPieceBytes) return piece;
        progress->after = record.id;
        ++rows;
        if (!filter.matches(record)) continue;
        appendCsvRow(piece, record, layout);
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

HttpResponse csvExportResponse(RecordStore& store, CsvFilter filter, CsvLayout layout) {
  HttpResponse response;
  response.bodySource = csvExportSource(store, std::move(filter), layout);
  response.headers.emplace_back("Content-Type", "text/csv; charset=utf-8");
  response.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"netcheck-records.csv\"");
  response.headers.emplace_back("Cache-Control", "no-store");
  return withSecurityHeaders(std::move(response));
}

}  // namespace netcheck::server
