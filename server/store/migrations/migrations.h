#pragma once

#include <span>
#include <string_view>

namespace netcheck::server {

// The schema as ordered steps: step N (1-based) takes a database from
// version N-1 to N. Steps are only ever appended.
std::span<const std::string_view> sqliteMigrations();
std::span<const std::string_view> postgresMigrations();

}  // namespace netcheck::server
