#include "admin/pages.h"

#include <algorithm>
#include <cstdio>
#include <kainjow/mustache.hpp>
#include <stdexcept>
#include <utility>

#include "admin/templates.h"
#include "admin/verdict_chart.h"
#include "admin/verdict_labels.h"
#include "common/text_join.h"

namespace netcheck::server {
namespace {

namespace mustache = kainjow::mustache;
using Data = mustache::data;

// A parsed template holds render state, so each page parses its own copy.
std::string render(std::string_view name, const Data& data) {
  mustache::mustache page{std::string(adminTemplate(name))};
  if (!page.is_valid())
    throw std::logic_error("template " + std::string(name) + ": " + page.error_message());
  std::string html = page.render(data);
  if (!page.is_valid())
    throw std::logic_error("template " + std::string(name) + ": " + page.error_message());
  return html;
}

std::string wholePage(const PageUser& user, const std::string& title, const std::string& content) {
  Data data;
  data["title"] = title;
  data["signedIn"] = !user.name.empty();
  data["userName"] = user.name;
  data["csrf"] = user.csrfToken;
  data["content"] = content;
  return render("layout.mustache", data);
}

// "2026-12-16T21:33:01Z" as "2026-12-16 21:33:01"; the page says times are UTC.
std::string showTime(const std::string& rfc3339) {
  std::string text = rfc3339;
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  if (text.empty() || text.back() != 'Z') return text;
  text.pop_back();
  return text + " UTC";
}

// "电信（12）、联通（1）", most frequent first.
std::string showCounts(const std::map<std::string, std::int64_t>& counts) {
  std::vector<std::pair<std::string, std::int64_t>> items(counts.begin(), counts.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [name, count] : items) {
    if (count <= 0) continue;
    if (!text.empty()) text += "、";
    text += name + "（" + std::to_string(count) + "）";
  }
  return text.empty() ? "—" : text;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

Data verdictCounts(const SchoolSummary& school, bool onlyPresent) {
  Data list(Data::type::list);
  for (const auto& label : kVerdictLabels) {
    auto it = school.verdicts.find(std::string(label.verdict));
    std::int64_t count = it == school.verdicts.end() ? 0 : it->second;
    if (onlyPresent && count == 0) continue;
    Data item;
    item["label"] = std::string(label.label);
    item["cssClass"] = std::string(label.cssClass);
    item["count"] = std::to_string(count);
    item["bad"] = label.bad && count > 0;
    list.push_back(item);
  }
  return list;
}

std::string renderChart(const VerdictChart& chart) {
  Data data;
  data["width"] = number(kChartWidth);
  data["height"] = number(chart.height);
  Data legend(Data::type::list);
  double x = 0;
  for (const auto& label : kVerdictLabels) {
    Data item;
    item["x"] = number(x);
    item["textX"] = number(x + 16);
    item["label"] = std::string(label.label);
    item["cssClass"] = std::string(label.cssClass);
    legend.push_back(item);
    x += 96;
  }
  data["legend"] = std::move(legend);
  Data rows(Data::type::list);
  for (const auto& row : chart.rows) {
    Data item;
    item["carrier"] = row.carrier;
    item["textY"] = number(row.y + kChartBarHeight - 5);
    item["total"] = std::to_string(row.total);
    double end = kChartBarLeft;
    Data segments(Data::type::list);
    for (const auto& segment : row.segments) {
      VerdictLabel label = verdictLabel(segment.verdict);
      Data piece;
      piece["x"] = number(segment.x);
      piece["y"] = number(row.y);
      piece["width"] = number(segment.width);
      piece["barHeight"] = number(kChartBarHeight);
      piece["cssClass"] = std::string(label.cssClass);
      piece["label"] = std::string(label.label);
      piece["count"] = std::to_string(segment.count);
      segments.push_back(piece);
      end = segment.x + segment.width;
    }
    item["segments"] = std::move(segments);
    item["totalX"] = number(end + 6);
    rows.push_back(item);
  }
  data["rows"] = std::move(rows);
  return render("chart.mustache", data);
}

// The overview with the same filters on another page.
// The overview with `filters`; page `page` (from 1) starts after school `after`.
std::string overviewHref(const SchoolQuery& filters, std::int64_t page,
                         std::optional<std::int64_t> after) {
  std::string href = "/admin/?verdict=" + encodeQueryValue(filters.verdict.value_or("")) +
                     "&carrier=" + encodeQueryValue(filters.carrier.value_or("")) +
                     "&q=" + encodeQueryValue(filters.search.value_or(""));
  if (page > 1 && after) {
    href += "&after=" + std::to_string(*after) + "&page=" + std::to_string(page);
  }
  return href;
}

}  // namespace

std::string renderLoginPage(const std::string& csrfToken, const std::string& error,
                            const std::string& userName) {
  Data data;
  data["csrf"] = csrfToken;
  data["hasError"] = !error.empty();
  data["error"] = error;
  data["userName"] = userName;
  return wholePage(PageUser{}, "管理员登录", render("login.mustache", data));
}

std::string renderOverviewPage(const PageUser& user, const std::vector<SchoolSummary>& schools,
                               const OverviewTotals& totals, const SchoolQuery& filters,
                               std::int64_t page, std::optional<std::int64_t> nextAfter) {
  Data data;
  Data verdictOptions(Data::type::list);
  Data verdictColumns(Data::type::list);
  for (const auto& label : kVerdictLabels) {
    Data option;
    option["value"] = std::string(label.verdict);
    option["label"] = std::string(label.label);
    option["selected"] = filters.verdict && *filters.verdict == label.verdict;
    verdictOptions.push_back(option);
    Data column;
    column["label"] = std::string(label.label);
    column["cssClass"] = std::string(label.cssClass);
    verdictColumns.push_back(column);
  }
  data["verdictOptions"] = std::move(verdictOptions);
  data["verdictColumns"] = std::move(verdictColumns);
  data["columnCount"] = std::to_string(5 + std::size(kVerdictLabels));

  Data carrierOptions(Data::type::list);
  for (auto name : kCarrierNames) {
    Data option;
    option["value"] = std::string(name);
    option["selected"] = filters.carrier && *filters.carrier == name;
    carrierOptions.push_back(option);
  }
  data["carrierOptions"] = std::move(carrierOptions);
  data["search"] = filters.search.value_or("");

  std::int64_t pageCount = (totals.schools + kSchoolsPerPage - 1) / kSchoolsPerPage;
  Data rows(Data::type::list);
  for (const SchoolSummary& school : schools) {
    Data row;
    row["id"] = std::to_string(school.id);
    row["school"] = school.school;
    row["records"] = std::to_string(school.records);
    row["lastSeen"] = showTime(school.lastSeen);
    row["publicCarriers"] = showCounts(school.publicCarriers);
    row["dnsCarriers"] = showCounts(school.dnsCarriers);
    row["verdicts"] = verdictCounts(school, false);
    rows.push_back(row);
  }
  data["schools"] = std::move(rows);
  data["hasPages"] = pageCount > 1 || page > 1;
  data["page"] = std::to_string(page);
  data["pageCount"] = std::to_string(std::max(pageCount, page));
  // Pages are read by keyset: forward from the last school shown, or from the start.
  data["hasFirst"] = page > 1;
  data["firstHref"] = overviewHref(filters, 1, std::nullopt);
  data["hasNext"] = nextAfter.has_value();
  data["nextHref"] = overviewHref(filters, page + 1, nextAfter);
  data["schoolCount"] = std::to_string(totals.schools);
  data["recordCount"] = std::to_string(totals.records);
  data["chart"] = renderChart(totals.chart.layOut());
  return wholePage(user, "学校总览", render("overview.mustache", data));
}

std::string renderSchoolPage(const PageUser& user, const SchoolSummary& school,
                             const std::vector<StoredRecord>& records,
                             std::optional<std::int64_t> nextBefore) {
  Data data;
  data["schoolId"] = std::to_string(school.id);
  data["school"] = school.school;
  data["schoolKey"] = school.schoolKey;
  data["records"] = std::to_string(school.records);
  data["lastSeen"] = showTime(school.lastSeen);
  data["publicCarriers"] = showCounts(school.publicCarriers);
  data["dnsCarriers"] = showCounts(school.dnsCarriers);
  data["verdicts"] = verdictCounts(school, true);
  Data rows(Data::type::list);
  for (const auto& record : records) {
    VerdictLabel label = verdictLabel(record.derived.verdict);
    Data row;
    row["id"] = std::to_string(record.id);
    row["receivedAt"] = showTime(record.receivedAt);
    row["peerIP"] = record.peerIP;
    row["publicIP"] = record.data.PublicIP;
    row["publicCarrier"] = record.derived.publicCarrier;
    row["dnsCarriers"] = joinTexts(record.derived.dnsCarriers, "、");
    row["verdictLabel"] = std::string(label.label);
    row["cssClass"] = std::string(label.cssClass);
    row["ipMismatch"] = record.derived.ipMismatch;
    rows.push_back(row);
  }
  data["recordRows"] = std::move(rows);
  data["hasNext"] = nextBefore.has_value();
  data["nextBefore"] = std::to_string(nextBefore.value_or(0));
  return wholePage(user, school.school, render("school.mustache", data));
}

std::string renderRecordPage(const PageUser& user, const StoredRecord& record) {
  const ClientData& fields = record.data;
  VerdictLabel label = verdictLabel(record.derived.verdict);
  Data data;
  data["id"] = std::to_string(record.id);
  data["school"] = fields.School;
  data["schoolKey"] = record.derived.schoolKey;
  data["schoolQuery"] = encodeQueryValue(record.derived.schoolKey);
  data["receivedAt"] = showTime(record.receivedAt);
  data["peerIP"] = record.peerIP;
  data["localIP"] = fields.LocalIP;
  data["publicIP"] = fields.PublicIP;
  data["publicCarrier"] = record.derived.publicCarrier;
  data["ipMismatch"] = record.derived.ipMismatch;
  data["configuredDNS"] = fields.ConfiguredDNS;
  data["c4Result"] = fields.C4Result;
  data["dnsCarriers"] = joinTexts(record.derived.dnsCarriers, "、");
  data["verdictLabel"] = std::string(label.label);
  data["cssClass"] = std::string(label.cssClass);
  data["outboundIF"] = fields.OutboundIF;
  data["interfacesInfo"] = fields.InterfacesInfo;
  data["routes"] = fields.Routes;
  return wholePage(user, "记录 " + std::to_string(record.id), render("record.mustache", data));
}

std::string renderErrorPage(const PageUser& user, const std::string& title,
                            const std::string& message) {
  Data data;
  data["title"] = title;
  data["message"] = message;
  return wholePage(user, title, render("error.mustache", data));
}

std::string encodeQueryValue(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace netcheck::server
