#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace netcheck::server {

// A request's query string, read as form fields, or a note that it could
// not be read (a bad percent escape).
struct QueryFields {
  std::map<std::string, std::string> fields;
  bool ok = true;

  // The value of `name`; absent when missing or empty (an empty form field).
  std::optional<std::string> get(const std::string& name) const;
};

QueryFields queryFields(const HttpRequest& request);

// A positive id in a path such as "/admin/records/12" after `prefix`.
std::optional<std::int64_t> pathId(std::string_view path, std::string_view prefix);

// Whether `verdict` is one the verdict rule gives.
bool isKnownVerdict(std::string_view verdict);
// "probe_failed, fake_ip, ...", for a refusal that lists them.
std::string knownVerdictList();

}  // namespace netcheck::server
