/*
 * Serves the unregistered-names page and its two form posts. namesPage reads a page of unmatched
 * names, each name's suggested schools and the recent assignments from the store's registry, then
 * renders the names template. assignNamePost and undoNamePost first pass checkedForm (type, size,
 * CSRF), then call the registry and redirect to the page on success. Every handler answers 404
 * when the store has no registry, and storeFailed when a registry read fails.
 */
#include "admin/names_page.h"

#include <cmath>
#include <kainjow/mustache.hpp>
#include <map>
#include <stdexcept>

#include "admin/credentials.h"
#include "admin/form_fields.h"
#include "admin/page_handlers.h"
#include "admin/query_fields.h"
#include "admin/responses.h"
#include "admin/templates.h"
#include "util/whole_number.h"

namespace netcheck::server {
namespace {

namespace mustache = kainjow::mustache;
using Data = mustache::data;

constexpr int kNamesPerPage = 50;
constexpr int kSuggestions = 3;
constexpr int kAssignedShown = 50;
constexpr std::size_t kMaxFormBytes = 4096;

// An error page inside the admin layout, with the given status.
HttpResponse refusal(const PageUser& user, int status, const std::string& title,
                     const std::string& message) {
  return htmlResponse(status, renderErrorPage(user, title, message));
}

// The form of a POST whose CSRF token is the session's; else the refusal.
std::optional<std::map<std::string, std::string>> checkedForm(const HttpRequest& request,
                                                              const PageUser& user,
                                                              HttpResponse& refused) {
  auto type = request.header("Content-Type");
  // The type must begin with the form media type, so a charset parameter after it passes. Bodies
  // over 4096 bytes are refused before parsing.
  if (!type || type->find("application/x-www-form-urlencoded") != 0 ||
      request.body.size() > kMaxFormBytes) {
    refused = refusal(user, 400, "无法处理的请求", "表单格式不正确。");
    return std::nullopt;
  }
  auto form = parseFormBody(request.body);
  if (!form) {
    refused = refusal(user, 400, "无法处理的请求", "表单内容无法解析。");
    return std::nullopt;
  }
  // A missing csrf field reads through operator[] as empty and goes to sameSecret like any other
  // value.
  if (!sameSecret((*form)["csrf"], user.csrfToken)) {
    refused = refusal(user, 403, "请求已过期", "请回到页面后重新操作。");
    return std::nullopt;
  }
  return form;
}

std::string render(const Data& data) {
  mustache::mustache page{std::string(adminTemplate("names.mustache"))};
  std::string html = page.render(data);
  if (!page.is_valid()) throw std::logic_error("template names: " + page.error_message());
  return html;
}

std::string region(const std::string& city, const std::string& district) {
  std::string text = city + district;
  // When both city and district are empty, a dash is shown.
  return text.empty() ? "—" : text;
}

}  // namespace

HttpResponse namesPage(RecordStore& store, const HttpRequest& request, const PageUser& user,
                       const ViewContext& view) {
  SchoolRegistry* registry = store.registry();
  if (registry == nullptr) return pageNotFound(user);
  QueryFields query = queryFields(request);
  std::int64_t page = 1;
  if (auto text = query.get("page")) {
    // The page must be a number from 1 to 1000000; 0 or a non-number is a 400.
    auto number = parseNumber(*text, 1, 1000000);
    if (!number) return refusal(user, 400, "筛选条件有误", "页码必须是正整数。");
    page = *number;
  }
  auto count = registry->unmatchedCount();
  // Worked example: the offset is (page - 1) * 50, so page 3 reads names 101 to 150.
  auto names = registry->unmatchedNames(kNamesPerPage, (page - 1) * kNamesPerPage);
  auto assigned = registry->assignedAliases(kAssignedShown);
  // If any of the three reads fails, the answer is storeFailed before anything is rendered.
  if (!count || !names || !assigned) return storeFailed();
  Data data;
  data["count"] = std::to_string(*count);
  data["csrf"] = user.csrfToken;
  Data rows(Data::type::list);
  for (const UnmatchedName& name : *names) {
    // One suggestions read per name shown, up to 50 per page; any failure aborts the whole page.
    auto suggestions = registry->suggestions(name.schoolKey, kSuggestions);
    if (!suggestions) return storeFailed();
    Data row;
    row["id"] = std::to_string(name.id);
    row["school"] = name.school;
    row["schoolShort"] = name.school;
    row["records"] = std::to_string(name.records);
    row["lastSeen"] = view.time.minutes(name.lastSeen);
    Data list(Data::type::list);
    for (const SchoolSuggestion& s : *suggestions) {
      Data item;
      item["nameId"] = std::to_string(name.id);
      item["id"] = std::to_string(s.id);
      item["name"] = s.name;
      item["code"] = s.code;
      item["region"] = region(s.city, s.district);
      // Similarity becomes a rounded percentage, so 0.876 shows as 88.
      item["similarity"] = std::to_string(static_cast<int>(std::lround(s.similarity * 100)));
      list.push_back(item);
    }
    row["suggestions"] = std::move(list);
    rows.push_back(row);
  }
  data["names"] = std::move(rows);
  // Ceiling division: 101 names make 3 pages. With 0 names pages is 0, so there is neither a pager
  // nor a next link.
  std::int64_t pages = (*count + kNamesPerPage - 1) / kNamesPerPage;
  data["hasPages"] = pages > 1;
  data["page"] = std::to_string(page);
  if (page > 1) data["previous"] = std::to_string(page - 1);
  if (page < pages) data["next"] = std::to_string(page + 1);
  Data done(Data::type::list);
  for (const AssignedAlias& a : *assigned) {
    Data item;
    item["alias"] = a.alias;
    item["aliasKey"] = a.aliasKey;
    item["schoolId"] = std::to_string(a.schoolId);
    item["school"] = a.school;
    item["code"] = a.code;
    item["by"] = a.assignedBy;
    item["at"] = view.time.minutes(a.assignedAt);
    done.push_back(item);
  }
  data["assigned"] = std::move(done);
  return htmlResponse(200, renderInLayout(user, "未登记的名称", render(data)));
}

HttpResponse assignNamePost(RecordStore& store, const HttpRequest& request, const PageUser& user) {
  SchoolRegistry* registry = store.registry();
  if (registry == nullptr) return pageNotFound(user);
  HttpResponse refused;
  auto form = checkedForm(request, user, refused);
  if (!form) return refused;
  auto name = parseNumber((*form)["name"], 1, INT64_MAX);
  if (!name) return refusal(user, 400, "无法归入", "请求中没有要归入的名称。");
  std::optional<std::int64_t> school;
  // A school id takes precedence over a code. A non-numeric id, or both fields empty, leaves
  // school unset and leads to the 400 below.
  if (!(*form)["school"].empty()) {
    school = parseNumber((*form)["school"], 1, INT64_MAX);
  } else if (!(*form)["code"].empty()) {
    std::string code = (*form)["code"];
    // A code not found in the registry is answered 404, with the code in the message.
    school = registry->schoolWithCode(code);
    if (!school) {
      return refusal(user, 404, "无法归入", "名录中没有学校代码为 " + code + " 的学校。");
    }
  }
  if (!school) return refusal(user, 400, "无法归入", "请选择名录中的学校或填写学校代码。");
  // kFailed leaves the switch and falls through to storeFailed below it.
  switch (registry->assign(*name, *school, user.name)) {
    case AssignOutcome::kDone:
      return redirectTo("/admin/names");
    case AssignOutcome::kNoSuchName:
      return refusal(user, 409, "无法归入", "这个名称已不是未登记的名称（可能刚被归入）。");
    case AssignOutcome::kNoSuchSchool:
    case AssignOutcome::kNoSuchAlias:
      return refusal(user, 404, "无法归入", "名录中没有这所学校。");
    case AssignOutcome::kFailed:
      break;
  }
  return storeFailed();
}

HttpResponse undoNamePost(RecordStore& store, const HttpRequest& request, const PageUser& user) {
  SchoolRegistry* registry = store.registry();
  if (registry == nullptr) return pageNotFound(user);
  HttpResponse refused;
  auto form = checkedForm(request, user, refused);
  if (!form) return refused;
  // A missing alias field reads as empty. Any outcome other than done or failed is answered 409.
  switch (registry->undoAssign((*form)["alias"])) {
    case AssignOutcome::kDone:
      return redirectTo("/admin/names");
    case AssignOutcome::kFailed:
      return storeFailed();
    default:
      return refusal(user, 409, "无法撤销", "这个名称没有在本页归入过，或已撤销。");
  }
}

}  // namespace netcheck::server
