/*
 * Reads request addresses for the admin handlers. queryFields splits the target at its first '?'
 * and parses the rest as a form body. get treats an empty value as absent. pathId takes a number
 * after a path prefix. The verdict helpers test against, or list, the entries of kVerdicts in
 * their order.
 */
#include "admin/query_fields.h"

#include "admin/form_fields.h"
#include "rules/vocabulary.h"
#include "util/whole_number.h"

namespace netcheck::server {

std::optional<std::string> QueryFields::get(const std::string& name) const {
  auto it = fields.find(name);
  // Both a missing name and "name=" give nullopt, so callers need not test for empty text.
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

QueryFields queryFields(const HttpRequest& request) {
  QueryFields query;
  auto mark = request.target.find('?');
  // An address without '?' is not an error: the fields stay empty and ok stays true.
  if (mark == std::string::npos) return query;
  auto parsed = parseFormBody(std::string_view(request.target).substr(mark + 1));
  if (!parsed) {
    query.ok = false;
    return query;
  }
  query.fields = std::move(*parsed);
  return query;
}

std::optional<std::int64_t> pathId(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
  // With prefix "/admin/records/" and path "/admin/records/12", the text "12" is read within 1 to
  // INT64_MAX.
  auto number = parseNumber(std::string(path.substr(prefix.size())), 1, INT64_MAX);
  if (!number) return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

bool isKnownVerdict(std::string_view verdict) {
  for (auto known : kVerdicts) {
    if (known == verdict) return true;
  }
  return false;
}

std::string knownVerdictList() {
  std::string list;
  for (auto known : kVerdicts) {
    if (!list.empty()) list += ", ";
    list += known;
  }
  return list;
}

}  // namespace netcheck::server
