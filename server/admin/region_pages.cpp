/*
 * Builds the two coverage pages of the admin side. Both read city and district from the query
 * through regionOf and fall back to the user's own scope through startingRegion. They ask the
 * store for rows bounded by user.scope and fill mustache data that is rendered inside the admin
 * layout. A failed store read gives the 503 page. regionsPage sums per-region counts into a total
 * row, while neverSeenPage lists schools a page at a time, keyed by school code.
 */
#include "admin/region_pages.h"

#include <cstdio>
#include <kainjow/mustache.hpp>
#include <stdexcept>

#include "admin/query_fields.h"
#include "admin/region_options.h"
#include "admin/responses.h"
#include "admin/templates.h"

namespace netcheck::server {
namespace {

using Data = kainjow::mustache::data;

constexpr int kNeverSeenPerPage = 200;
constexpr std::size_t kMaxFieldBytes = 200;

// A template that fails to render is thrown as logic_error: it is a fault of the program, not of
// the request.
std::string render(std::string_view name, const Data& data) {
  kainjow::mustache::mustache page{std::string(adminTemplate(name))};
  std::string html = page.render(data);
  if (!page.is_valid()) {
    throw std::logic_error("template " + std::string(name) + ": " + page.error_message());
  }
  return html;
}

// "12.5%" of `part` in `whole`; "—" when there is no whole.
std::string share(std::int64_t part, std::int64_t whole) {
  // With no whole there is no share. For example, share(1, 8) formats 12.5 as "12.5%".
  if (whole <= 0) return "—";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(part) /
                                                 static_cast<double>(whole));
  return text;
}

std::string regionQuery(const RegionScope& region) {
  // city= is always written, even when empty; district only when set. For example, {"A", "B"}
  // gives "city=A&district=B", each value percent-encoded.
  std::string query = "city=" + encodeQueryValue(region.city.value_or(""));
  if (region.district) query += "&district=" + encodeQueryValue(*region.district);
  return query;
}

// The page's 地市 / 区县 from the address, or nullopt with `error` set.
std::optional<RegionScope> regionOf(const QueryFields& query, std::string& error) {
  // On any refusal the caller falls back to an empty region, which startingRegion turns into the
  // user's own scope; the error line tells the operator.
  if (!query.ok) {
    error = "地址中的参数无法解析，已显示全部。";
    return std::nullopt;
  }
  RegionScope region{query.get("city"), query.get("district")};
  if (region.district && !region.city) {
    error = "选择区县前请先选择地市，已显示全部。";
    return std::nullopt;
  }
  // Each name is limited to kMaxFieldBytes (200) bytes, counted in bytes, not characters.
  if ((region.city && region.city->size() > kMaxFieldBytes) ||
      (region.district && region.district->size() > kMaxFieldBytes)) {
    error = "地市或区县名称过长，已显示全部。";
    return std::nullopt;
  }
  return region;
}

// What a page of `user` shows when the address names no region: an account
// of one city sees that city's districts, one of a district that district.
RegionScope startingRegion(const PageUser& user, RegionScope region) {
  // Without a city in the address the user's scope stands whole. A city asked for replaces it, and
  // the store still gets user.scope as its bound.
  if (!region.city) return user.scope;
  return region;
}

}  // namespace

HttpResponse regionsPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                         const ViewContext& view) {
  std::string error;
  auto asked = regionOf(queryFields(request), error);
  // The table goes by city, or by district of one city.
  RegionScope region = startingRegion(user, asked.value_or(RegionScope{}));
  // The grouping drops any district asked for, so rows are cities, or districts of one city. An
  // account scoped to a district keeps its whole scope as the grouping, whatever the address asks.
  RegionScope byCity{region.city, std::nullopt};
  if (user.scope.district) byCity = user.scope;
  auto rows = store.regionCoverage(user.scope, byCity);
  auto regions = store.regions(user.scope);
  // Both reads must succeed; otherwise the page is not drawn at all.
  if (!rows || !regions) return storeFailed();
  Data data;
  data["hasError"] = !error.empty();
  data["error"] = error;
  data["recentDays"] = std::to_string(view.recentDays);
  setRegionOptions(data, *regions, byCity);
  data["wholeOptionShown"] = user.scope.wholeProvince();
  data["regionKind"] = std::string(byCity.city ? "区县" : "地市");
  data["scopeName"] = scopeLabel(byCity);
  RegionCoverage total;
  Data list(Data::type::list);
  for (const RegionCoverage& row : *rows) {
    // Under a chosen city each row is a district of it; otherwise each row is a city.
    RegionScope place = byCity.city ? RegionScope{byCity.city, row.region}
                                    : RegionScope{row.region, std::nullopt};
    Data item;
    item["region"] = row.region.empty() ? std::string("（未填区县）") : row.region;
    item["overviewHref"] = "/admin/?" + regionQuery(place);
    // Only city rows get a drill link; an empty link leaves district rows without one.
    item["drillHref"] = byCity.city ? std::string() : "/admin/regions?" + regionQuery(place);
    item["registered"] = std::to_string(row.registered);
    item["seen"] = std::to_string(row.seenRecently);
    item["never"] = std::to_string(row.neverSeen);
    item["anyNever"] = row.neverSeen > 0;
    item["neverHref"] = "/admin/never-seen?" + regionQuery(place);
    item["bad"] = std::to_string(row.badNow);
    item["anyBad"] = row.badNow > 0;
    // The share counts bad schools among those seen at least once. With 40 registered, 8 never
    // seen and 4 bad it is 4 of 32, "12.5%". When all are never seen it is "—".
    item["share"] = share(row.badNow, row.registered - row.neverSeen);
    list.push_back(item);
    total.registered += row.registered;
    total.seenRecently += row.seenRecently;
    total.neverSeen += row.neverSeen;
    total.badNow += row.badNow;
  }
  data["rows"] = std::move(list);
  // The import hint shows only to a whole-province account when no region exists at all.
  data["emptyText"] = std::string(regions->empty() && user.scope.wholeProvince()
                                      ? "尚未导入学校名录（netcheck-server schools import）。"
                                      : "这里没有名录中的学校。");
  data["registered"] = std::to_string(total.registered);
  data["seen"] = std::to_string(total.seenRecently);
  data["never"] = std::to_string(total.neverSeen);
  data["bad"] = std::to_string(total.badNow);
  // Without a city the links carry no query, so they cover the user's whole scope.
  std::string here = byCity.city ? regionQuery(byCity) : std::string();
  data["neverSeenHref"] = "/admin/never-seen" + (here.empty() ? "" : "?" + here);
  data["neverSeenCsvHref"] = "/admin/never-seen.csv" + (here.empty() ? "" : "?" + here);
  return htmlResponse(200, renderInLayout(user, "区域覆盖", render("regions.mustache", data)));
}

HttpResponse neverSeenPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                           const ViewContext& /*view*/) {
  std::string error;
  QueryFields query = queryFields(request);
  auto asked = regionOf(query, error);
  RegionScope region = startingRegion(user, asked.value_or(RegionScope{}));
  // One row more than a page is read to learn whether another page follows. If 201 come back, 200
  // are kept and the next page starts after the 200th code.
  NeverSeenQuery read{user.scope, region, std::nullopt, kNeverSeenPerPage + 1};
  // after is honoured only when the region was read without error; otherwise the list starts at
  // the first code.
  if (asked) read.afterCode = query.get("after");
  auto schools = store.neverSeenSchools(read);
  auto regions = store.regions(user.scope);
  // The count covers the chosen city, or with no city the user's whole scope.
  auto counts = store.regionCoverage(user.scope, region.city ? region : RegionScope{});
  if (!schools || !regions || !counts) return storeFailed();
  bool more = schools->size() > static_cast<std::size_t>(kNeverSeenPerPage);
  if (more) schools->resize(kNeverSeenPerPage);
  Data data;
  data["hasError"] = !error.empty();
  data["error"] = error;
  setRegionOptions(data, *regions, region);
  data["wholeOptionShown"] = user.scope.wholeProvince();
  data["scopeName"] = scopeLabel(region);
  std::int64_t never = 0;
  // The total covers every row of the region, not only the schools on this page.
  for (const RegionCoverage& row : *counts) never += row.neverSeen;
  data["never"] = std::to_string(never);
  std::string here = region.city ? regionQuery(region) : std::string();
  data["csvHref"] = "/admin/never-seen.csv" + (here.empty() ? "" : "?" + here);
  Data list(Data::type::list);
  for (const RegisteredSchool& school : *schools) {
    Data item;
    item["id"] = std::to_string(school.id);
    item["code"] = school.code;
    item["name"] = school.name;
    item["city"] = school.city;
    item["district"] = school.district;
    list.push_back(item);
  }
  data["schools"] = std::move(list);
  data["hasNext"] = more;
  if (more) {
    // The next link keeps the region and adds the code of the last school shown.
    data["nextHref"] = "/admin/never-seen?" + (here.empty() ? "" : here + "&") +
                       "after=" + encodeQueryValue(schools->back().code);
  }
  return htmlResponse(200,
                      renderInLayout(user, "从未检测的学校", render("never_seen.mustache", data)));
}

}  // namespace netcheck::server
