/*
 * Renders every admin page by filling Mustache templates with a Data tree built from store
 * results. The shared layout in wholePage then adds the title, sign-in state, CSRF token, scope
 * label and export link. Helpers turn raw values into display text: local times, verdict labels
 * and classes, sorted carrier counts, and nameserver labels. The overview also embeds a separately
 * rendered SVG chart and notification list, and builds sort and paging links that keep the current
 * filters. A template that fails to parse or render throws std::logic_error instead of returning
 * partial HTML.
 */
#include "admin/pages.h"

#include <algorithm>
#include <cstdio>
#include <kainjow/mustache.hpp>
#include <stdexcept>
#include <utility>

#include "admin/export_query.h"
#include "admin/region_options.h"
#include "admin/school_history.h"
#include "admin/templates.h"
#include "admin/verdict_chart.h"
#include "view/verdict_labels.h"
#include "common/text_join.h"
#include "rules/interfaces_text.h"
#include "rules/display_name.h"
#include "rules/probe_answers.h"
#include "view/local_time.h"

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
  // Validity is checked again after rendering, because rendering can leave the template in an
  // error state even when parsing succeeded.
  if (!page.is_valid())
    throw std::logic_error("template " + std::string(name) + ": " + page.error_message());
  return html;
}

std::string wholePage(const PageUser& user, const std::string& title, const std::string& content,
                      const std::string& csvHref = "/admin/export.csv") {
  Data data;
  data["csvHref"] = csvHref;
  data["title"] = title;
  // An empty user name counts as signed out. This is what the login page gets, since it passes a
  // default PageUser.
  data["signedIn"] = !user.name.empty();
  data["userName"] = user.name;
  data["csrf"] = user.csrfToken;
  data["scoped"] = !user.scope.wholeProvince();
  data["scopeLabel"] = scopeLabel(user.scope);
  data["content"] = content;
  return render("layout.mustache", data);
}

// A stored "2026-12-16T21:33:01Z" in the view's zone, with its offset.
std::string showTime(const ViewContext& view, const std::string& rfc3339, bool seconds = false) {
  auto at = parseUtc(rfc3339);
  // A time that does not parse is shown as stored rather than dropped.
  if (!at) return rfc3339;
  return seconds ? view.time.seconds(*at) : view.time.minutes(*at);
}

// The latest verdict as a badge: label and class; "—" before any record.
void setBadge(Data& data, const SchoolState& state) {
  VerdictLabel label = verdictLabel(state.latestVerdict);
  // Only the text is replaced for an empty verdict; the class still comes from verdictLabel.
  data["badgeLabel"] = state.latestVerdict.empty() ? std::string("—") : std::string(label.label);
  data["badgeClass"] = std::string(label.cssClass);
}

// "2 / 3" bad records of the window, and the window's verdicts in words.
std::string recentText(const SchoolState& state) {
  return std::to_string(state.recentBad()) + " / " + std::to_string(state.recentRecords());
}

std::string recentVerdictText(const SchoolState& state) {
  std::string text;
  for (const auto& label : kVerdictLabels) {
    auto it = state.recentVerdicts.find(std::string(label.verdict));
    // Verdicts follow kVerdictLabels order, and absent or zero counts are skipped. Two kinds with
    // 2 and 1 records read as two label-count pairs joined by 、.
    if (it == state.recentVerdicts.end() || it->second <= 0) continue;
    if (!text.empty()) text += "、";
    text += std::string(label.label) + " " + std::to_string(it->second);
  }
  return text.empty() ? "近期无记录" : text;
}

// The legend of the verdict colours, in HTML (text in an SVG shrinks on a phone).
Data verdictLegend() {
  Data list(Data::type::list);
  for (const auto& label : kVerdictLabels) {
    Data item;
    item["label"] = std::string(label.label);
    item["cssClass"] = std::string(label.cssClass);
    list.push_back(item);
  }
  return list;
}

// "10.1.0.1（内网）", or what the probe used without a nameserver.
std::string labelledNameserver(const std::string& address, const ViewContext& view) {
  // An empty address means the probe used the system resolver, so no carrier lookup is done.
  if (address.empty()) return "系统解析器";
  return address + "（" + nameserverLabel(address, view.carrierTable(), view.resolvers).text + "）";
}

// "电信（12）、联通（1）", most frequent first.
std::string showCounts(const std::map<std::string, std::int64_t>& counts) {
  std::vector<std::pair<std::string, std::int64_t>> items(counts.begin(), counts.end());
  // Sorted by count, highest first. stable_sort keeps the map's key order among equal counts, so
  // ties always come out in the same order.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [name, count] : items) {
    // Zero or negative counts are left out. If none remain, the cell shows a dash.
    if (count <= 0) continue;
    if (!text.empty()) text += "、";
    text += name + "（" + std::to_string(count) + "）";
  }
  return text.empty() ? "—" : text;
}

// The DNS carriers of a school's records; answers from a proxy's fake
// addresses name no carrier and are shown as what they are.
std::string showDnsCarriers(const SchoolSummary& school) {
  std::string text = showCounts(school.dnsCarriers);
  auto fake = school.verdicts.find("fake_ip");
  // The fake-address part is appended after the carriers. It stands alone when showCounts found no
  // carrier and returned the dash.
  if (fake == school.verdicts.end() || fake->second <= 0) return text;
  std::string part = std::string(kFakeAddressText) + "（" + std::to_string(fake->second) + "）";
  return text == "—" ? part : text + "、" + part;
}

std::string number(double value) {
  char text[32];
  // One decimal place for SVG coordinates: 12.345 becomes 12.3.
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

Data verdictCounts(const SchoolSummary& school, bool onlyPresent) {
  Data list(Data::type::list);
  for (const auto& label : kVerdictLabels) {
    auto it = school.verdicts.find(std::string(label.verdict));
    std::int64_t count = it == school.verdicts.end() ? 0 : it->second;
    // With onlyPresent false, every verdict gets a row, zeros included. bad is set only for a bad
    // verdict that actually occurred.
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

std::string renderChart(const SchoolTotals& totals) {
  VerdictChart chart = chartVerdictsByCarrier(totals.verdictsByMainCarrier);
  Data data;
  data["width"] = number(kChartWidth);
  data["height"] = number(chart.height);
  Data rows(Data::type::list);
  for (const auto& row : chart.rows) {
    Data item;
    item["carrier"] = row.carrier;
    // The label's baseline sits 5 units above the bottom edge of its bar.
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
      // end tracks the right edge of the last segment. A row without segments leaves it at
      // kChartBarLeft, and the total is drawn 6 units to the right of end.
      end = segment.x + segment.width;
    }
    item["segments"] = std::move(segments);
    item["totalX"] = number(end + 6);
    rows.push_back(item);
  }
  data["rows"] = std::move(rows);
  return render("chart.mustache", data);
}

// kTrouble and any value outside the enum both fall through to trouble.
std::string_view orderName(SchoolOrder order) {
  switch (order) {
    case SchoolOrder::kName:
      return "name";
    case SchoolOrder::kRecords:
      return "records";
    case SchoolOrder::kLastSeen:
      return "last_seen";
    case SchoolOrder::kTrouble:
      break;
  }
  return "trouble";
}

// The overview with the same filters in another order or on another page.
std::string overviewHref(const SchoolQuery& filters, SchoolOrder order, std::int64_t page) {
  std::string href = "/admin/?" + filterQuery(filters);
  // Defaults add no parameter. Trouble order on page 1 gives just the filter query; name order on
  // page 2 appends &sort=name&page=2.
  if (order != SchoolOrder::kTrouble) href += "&sort=" + std::string(orderName(order));
  if (page > 1) href += "&page=" + std::to_string(page);
  return href;
}

}  // namespace

// Accepts exactly the names orderName produces, case-sensitively. Anything else, including an
// empty value, is nullopt.
std::optional<SchoolOrder> parseSchoolOrder(std::string_view text) {
  for (SchoolOrder order :
       {SchoolOrder::kTrouble, SchoolOrder::kName, SchoolOrder::kRecords, SchoolOrder::kLastSeen}) {
    if (orderName(order) == text) return order;
  }
  return std::nullopt;
}

std::string renderLoginPage(const std::string& csrfToken, const std::string& error,
                            const std::string& userName) {
  Data data;
  data["csrf"] = csrfToken;
  data["hasError"] = !error.empty();
  data["error"] = error;
  data["userName"] = userName;
  // Rendered with a default PageUser, so the layout shows no user or scope.
  return wholePage(PageUser{}, "管理员登录", render("login.mustache", data));
}

namespace {

// "钉钉（oapi.dingtalk.com 值班群）" of a stored "dingtalk oapi.dingtalk.com 值班群".
std::string targetText(const std::string& stored) {
  // Only the first word picks the kind, and the rest is shown unchanged in brackets. A stored
  // "wecom" alone gives just 企业微信, and an unknown kind is shown as stored.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"dingtalk", "钉钉"}, {"wecom", "企业微信"}, {"webhook", "Webhook"}};
  auto space = stored.find(' ');
  std::string_view kind = std::string_view(stored).substr(0, space);
  for (const auto& [code, label] : kKinds) {
    if (kind != code) continue;
    if (space == std::string::npos) return std::string(label);
    return std::string(label) + "（" + stored.substr(space + 1) + "）";
  }
  return stored;
}

// The rows of the last notifications: when, which school, what changed,
// where to, and how its delivery stands.
Data notificationRows(const ViewContext& view, const std::vector<NotificationEntry>& entries,
                      const std::vector<HeldChange>& held) {
  Data rows(Data::type::list);
  // Changes the quiet time holds back come first: they go to every target
  // once it is over, if the state has not turned back.
  for (const HeldChange& change : held) {
    Data row;
    // A held row shows its planned send time instead of a creation time, and zero attempts,
    // because nothing has been sent yet.
    row["createdAt"] = "将于 " + view.time.minutes(change.sendAt) + " 发送";
    row["schoolId"] = std::to_string(change.schoolId);
    row["school"] = change.school;
    row["schoolShort"] = shortened(change.school);
    row["from"] = change.oldVerdict.empty() ? std::string("首次记录")
                                            : std::string(verdictLabel(change.oldVerdict).label);
    row["to"] = std::string(verdictLabel(change.newVerdict).label);
    row["target"] = std::string("全部目标");
    row["stateLabel"] = std::string("等待静默期结束");
    row["stateClass"] = std::string("held");
    row["attempts"] = std::string("0");
    row["lastResult"] = std::string("—");
    rows.push_back(row);
  }
  for (const NotificationEntry& entry : entries) {
    Data row;
    row["createdAt"] = showTime(view, entry.createdAt);
    row["schoolId"] = std::to_string(entry.schoolId);
    row["school"] = entry.school;
    row["schoolShort"] = shortened(entry.school);
    std::string from = entry.oldVerdict.empty() ? std::string("首次记录")
                                                : std::string(verdictLabel(entry.oldVerdict).label);
    row["from"] = from;
    row["to"] = std::string(verdictLabel(entry.newVerdict).label);
    row["target"] = targetText(entry.target);
    std::string label = "已发送";
    std::string cssClass;
    // failed is shown as given up, in red. waiting after at least one attempt is a retry, also
    // red, while waiting with none is pending. Every other state is shown as sent.
    if (entry.state == "failed") {
      label = "已放弃";
      cssClass = "bad";
    } else if (entry.state == "waiting") {
      label = entry.attempts > 0 ? "等待重试" : "等待发送";
      if (entry.attempts > 0) cssClass = "bad";
    }
    row["stateLabel"] = label;
    row["stateClass"] = cssClass;
    row["attempts"] = std::to_string(entry.attempts);
    row["lastResult"] = entry.lastResult;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

std::string renderOverviewPage(const PageUser& user, const ViewContext& view,
                               const std::vector<SchoolSummary>& schools,
                               const SchoolTotals& totals, const SchoolQuery& filters,
                               SchoolOrder order, std::int64_t page,
                               const std::vector<NotificationEntry>& notifications,
                               const FormEcho& echo, const std::vector<HeldChange>& held,
                               const std::vector<RegionScope>& regions) {
  Data data;
  setRegionOptions(data, regions, filters.region);
  data["recentDays"] = std::to_string(view.recentDays);
  data["timeZone"] = view.time.name();
  data["timeLabel"] = zoneLabel(view.time.name());
  data["hasError"] = !echo.error.empty();
  data["error"] = echo.error;
  data["exportFrom"] = echo.from;
  data["exportTo"] = echo.to;
  data["columnsAll"] = echo.columns == "all";
  // Set when any verdict, carrier or search filter is present, or when the region is narrower than
  // the whole province.
  data["filtered"] = filters.latestVerdict || filters.verdict || filters.carrier ||
                     filters.search || !filters.region.wholeProvince();
  data["legend"] = verdictLegend();
  Data orders(Data::type::list);
  const std::pair<SchoolOrder, const char*> kOrders[] = {{SchoolOrder::kTrouble, "问题多少"},
                                                         {SchoolOrder::kName, "学校名称"},
                                                         {SchoolOrder::kRecords, "记录数"},
                                                         {SchoolOrder::kLastSeen, "最近上报"}};
  for (const auto& [each, name] : kOrders) {
    Data item;
    item["label"] = std::string(name);
    // Each sort link goes back to page 1 with the same filters.
    item["href"] = overviewHref(filters, each, 1);
    item["current"] = each == order;
    item["id"] = "sort-" + std::string(orderName(each));
    orders.push_back(item);
  }
  data["orders"] = std::move(orders);
  // The export link carries the overview's filters with short columns. The layout is given the
  // same link at the end.
  data["csvHref"] = "/admin/export.csv?" + filterQuery(filters) + "&columns=short";
  data["filterState"] = filters.latestVerdict.value_or("");
  data["filterVerdict"] = filters.verdict.value_or("");
  data["filterCarrier"] = filters.carrier.value_or("");
  Data stateOptions(Data::type::list);
  Data verdictOptions(Data::type::list);
  Data verdictColumns(Data::type::list);
  for (const auto& label : kVerdictLabels) {
    Data option;
    option["value"] = std::string(label.verdict);
    option["label"] = std::string(label.label);
    // The same option object is reused. Its selected flag is set from the latest-verdict filter
    // for the first list, then reset from the ever-had-verdict filter before the second push.
    option["selected"] = filters.latestVerdict && *filters.latestVerdict == label.verdict;
    stateOptions.push_back(option);
    option["selected"] = filters.verdict && *filters.verdict == label.verdict;
    verdictOptions.push_back(option);
    Data column;
    column["label"] = std::string(label.label);
    column["cssClass"] = std::string(label.cssClass);
    verdictColumns.push_back(column);
  }
  data["stateOptions"] = std::move(stateOptions);
  data["verdictOptions"] = std::move(verdictOptions);
  data["verdictColumns"] = std::move(verdictColumns);
  data["columnCount"] = "7";

  Data carrierOptions(Data::type::list);
  for (auto name : kCarriersAsShown) {
    Data option;
    option["value"] = std::string(name);
    option["selected"] = filters.carrier && *filters.carrier == name;
    carrierOptions.push_back(option);
  }
  data["carrierOptions"] = std::move(carrierOptions);
  data["search"] = filters.search.value_or("");

  // Ceiling division. At 50 per page, 101 schools give (101 + 49) / 50 = 3 pages, and zero schools
  // give 0 pages.
  std::int64_t pageCount = (totals.schools + kSchoolsPerPage - 1) / kSchoolsPerPage;
  Data rows(Data::type::list);
  for (const SchoolSummary& school : schools) {
    Data row;
    row["id"] = std::to_string(school.id);
    row["school"] = school.school;
    row["schoolShort"] = shortened(school.school);
    row["records"] = std::to_string(school.records);
    row["lastSeen"] = showTime(view, school.lastSeen);
    row["publicCarriers"] = showCounts(school.publicCarriers);
    row["dnsCarriers"] = showDnsCarriers(school);
    row["recent"] = recentText(school.state);
    row["recentVerdicts"] = recentVerdictText(school.state);
    row["recentBad"] = school.state.recentBad() > 0;
    setBadge(row, school.state);
    rows.push_back(row);
  }
  data["schools"] = std::move(rows);
  // Paging also shows when the page asked for is past the first, even if there is only one page. A
  // page beyond the last can still step back.
  data["hasPages"] = pageCount > 1 || page > 1;
  data["page"] = std::to_string(page);
  data["pageCount"] = std::to_string(pageCount);
  data["hasPrevious"] = page > 1;
  // Both links are always built. hasPrevious and hasNext decide whether they are offered; page 1
  // would otherwise yield a link to page 0, which overviewHref reduces to the bare filter query.
  data["previousHref"] = overviewHref(filters, order, page - 1);
  data["hasNext"] = page < pageCount;
  data["nextHref"] = overviewHref(filters, order, page + 1);
  data["schoolCount"] = std::to_string(totals.schools);
  // With "曾有此判定的记录" the records counted are those of that verdict,
  // the rows its export gives; otherwise every record of the schools listed.
  std::int64_t records = totals.records;
  if (filters.verdict) {
    records = 0;
    // The verdict's records are summed over every main carrier. Filtering on one verdict with 3
    // records under one carrier and 2 under another counts 5.
    for (const auto& [carrier, verdicts] : totals.verdictsByMainCarrier) {
      auto it = verdicts.find(*filters.verdict);
      if (it != verdicts.end()) records += it->second;
    }
    data["recordKind"] = std::string(verdictLabel(*filters.verdict).label);
  } else {
    data["recordKind"] = std::string();
  }
  data["recordCount"] = std::to_string(records);
  data["chart"] = renderChart(totals);
  Data list;
  // The list shows when there is either a sent or a held notification.
  list["hasNotifications"] = !notifications.empty() || !held.empty();
  list["notifications"] = notificationRows(view, notifications, held);
  data["notifications"] = render("notifications.mustache", list);
  return wholePage(user, "学校总览", render("overview.mustache", data),
                   "/admin/export.csv?" + filterQuery(filters) + "&columns=short");
}

std::string renderSchoolPage(const PageUser& user, const ViewContext& view,
                             const SchoolSummary& school, const std::vector<HistoryRecord>& history,
                             std::int64_t now, const std::vector<StoredRecord>& records,
                             std::optional<std::int64_t> nextBefore,
                             const std::optional<SchoolRegistration>& registration) {
  Data data;
  data["registered"] = registration.has_value();
  if (registration) {
    data["code"] = registration->code;
    // Empty registration fields show as a dash rather than a blank cell.
    data["city"] = registration->city.empty() ? std::string("—") : registration->city;
    data["district"] = registration->district.empty() ? std::string("—") : registration->district;
    data["aliases"] =
        registration->aliases.empty() ? std::string("—") : joinTexts(registration->aliases, "、");
    data["unlisted"] = !registration->listed;
  }
  // The history summary yields the advice, the per-nameserver rows and the days of the timeline,
  // all taken from the records already read for the window.
  SchoolHistorySummary summary = summarizeHistory(history, school.state, now, view);
  setBadge(data, school.state);
  data["recentDays"] = std::to_string(view.recentDays);
  data["recent"] = recentText(school.state);
  data["recentVerdicts"] = recentVerdictText(school.state);
  data["hasAdvice"] = summary.advice.has_value();
  data["advice"] = summary.advice.value_or("");
  Data nameservers(Data::type::list);
  for (const NameserverRow& row : summary.nameservers) {
    Data item;
    item["address"] = row.address.empty() ? std::string("（系统解析器）") : row.address;
    item["label"] = row.address.empty() ? std::string("—") : row.label.text;
    item["records"] = std::to_string(row.records);
    item["bad"] = std::to_string(row.bad);
    item["hasBad"] = row.bad > 0;
    nameservers.push_back(item);
  }
  data["nameservers"] = std::move(nameservers);
  data["timeline"] = drawVerdictTimeline(summary.days);
  // The timeline's range is labelled with the first and last summarized days.
  data["timelineFrom"] = summary.days.front().date;
  data["timelineTo"] = summary.days.back().date;
  data["legend"] = verdictLegend();
  data["schoolId"] = std::to_string(school.id);
  data["school"] = school.school;
  data["schoolShort"] = shortened(school.school);
  data["schoolKey"] = school.schoolKey;
  data["schoolKeyShort"] = shortened(school.schoolKey);
  data["records"] = std::to_string(school.records);
  data["lastSeen"] = showTime(view, school.lastSeen);
  data["publicCarriers"] = showCounts(school.publicCarriers);
  data["dnsCarriers"] = showDnsCarriers(school);
  data["verdicts"] = verdictCounts(school, true);
  Data rows(Data::type::list);
  for (const auto& record : records) {
    VerdictLabel label = verdictLabel(record.derived.verdict);
    Data row;
    row["id"] = std::to_string(record.id);
    row["receivedAt"] = showTime(view, record.receivedAt);
    row["probeDNS"] = labelledNameserver(record.derived.probeDNS, view);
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
  // Without a next page, 0 is filled in only so the field exists; hasNext false keeps it unused.
  data["nextBefore"] = std::to_string(nextBefore.value_or(0));
  return wholePage(user, shortened(school.school), render("school.mustache", data));
}

std::string renderRecordPage(const PageUser& user, const ViewContext& view,
                             const StoredRecord& record) {
  const ClientData& fields = record.data;
  VerdictLabel label = verdictLabel(record.derived.verdict);
  Data data;
  data["id"] = std::to_string(record.id);
  data["school"] = fields.School;
  data["schoolShort"] = shortened(fields.School);
  data["schoolKey"] = record.derived.schoolKey;
  data["schoolKeyShort"] = shortened(record.derived.schoolKey);
  data["schoolQuery"] = encodeQueryValue(record.derived.schoolKey);
  data["receivedAt"] = showTime(view, record.receivedAt, true);
  data["peerIP"] = record.peerIP;
  data["localIP"] = fields.LocalIP;
  data["publicIP"] = fields.PublicIP;
  data["publicCarrier"] = record.derived.publicCarrier;
  data["ipMismatch"] = record.derived.ipMismatch;
  data["configuredDNS"] = fields.ConfiguredDNS;
  data["c4Result"] = fields.C4Result;
  // A fake_ip record with no DNS carrier shows the fake-address text instead of an empty cell.
  data["dnsCarriers"] = record.derived.verdict == "fake_ip" && record.derived.dnsCarriers.empty()
                            ? std::string(kFakeAddressText)
                            : joinTexts(record.derived.dnsCarriers, "、");
  data["verdictLabel"] = std::string(label.label);
  data["cssClass"] = std::string(label.cssClass);
  data["outboundIF"] = fields.OutboundIF;
  data["interfacesInfo"] = fields.InterfacesInfo;
  data["probeDNS"] = labelledNameserver(record.derived.probeDNS, view);
  // The outbound interface's name is compared with each listed entry to mark the one the probe
  // went out through.
  std::string outbound(outboundInterfaceName(fields.OutboundIF));
  Data interfaces(Data::type::list);
  bool marked = false;
  for (const InterfaceEntry& entry : parseInterfacesInfo(fields.InterfacesInfo)) {
    Data item;
    item["name"] = entry.name;
    item["outbound"] = entry.name == outbound;
    item["addresses"] = joinTexts(entry.addresses, "、");
    Data nameservers(Data::type::list);
    for (const std::string& address : entry.nameservers) {
      Data ns;
      ns["address"] = address;
      ns["label"] = nameserverLabel(address, view.carrierTable(), view.resolvers).text;
      // The probe's nameserver: the first of the first outbound entry listing one.
      bool probe = !marked && entry.name == outbound && address == record.derived.probeDNS;
      // Once a nameserver is marked, no later entry or repeated address is marked, so at most one
      // probe nameserver appears.
      marked = marked || probe;
      ns["probe"] = probe;
      nameservers.push_back(ns);
    }
    item["nameservers"] = std::move(nameservers);
    item["noNameservers"] = entry.nameservers.empty();
    interfaces.push_back(item);
  }
  data["interfaces"] = std::move(interfaces);
  Data answers(Data::type::list);
  for (const ProbeAnswer& answer : splitProbeAnswers(fields.C4Result)) {
    Data item;
    item["address"] = answer.text;
    item["label"] = answer.fake ? std::string(kFakeAddressText) : answer.label;
    item["fake"] = answer.fake;
    answers.push_back(item);
  }
  data["answers"] = std::move(answers);
  // Whether the probe failed is judged from the raw C4Result text, independently of the answers
  // listed above.
  data["probeFailed"] = probeFailed(fields.C4Result);
  data["routes"] = fields.Routes;
  return wholePage(user, "记录 " + std::to_string(record.id), render("record.mustache", data));
}

std::string renderHelpPage(const PageUser& user, const ViewContext& view) {
  Data data;
  data["recentDays"] = std::to_string(view.recentDays);
  data["timeZone"] = view.time.name();
  data["timeLabel"] = zoneLabel(view.time.name());
  return wholePage(user, "说明", render("help.mustache", data));
}

std::string renderInLayout(const PageUser& user, const std::string& title,
                           const std::string& contentHtml) {
  // Wraps HTML that another module has already built in the same layout, without a template of its
  // own.
  return wholePage(user, title, contentHtml);
}

std::string renderErrorPage(const PageUser& user, const std::string& title,
                            const std::string& message) {
  Data data;
  data["title"] = title;
  data["message"] = message;
  // The title appears both in the layout's heading data and in the error template's own body.
  return wholePage(user, title, render("error.mustache", data));
}

// Percent-encodes every byte except the unreserved letters, digits and -_.~, one byte at a time. A
// space becomes %20, and a three-byte UTF-8 character becomes three %XX groups.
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
    // High nibble, then low nibble, in uppercase hex: byte 0x2F gives %2F.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace netcheck::server
