/*
 * Implements the explain command. It checks that --database names a PostgreSQL URL, then hands it
 * to explainOverview with the admin page's count of schools per page, which prints the plans to
 * stdout. A bad option or a failed explain gives status 2 with the reason on stderr.
 */
#include <iostream>
#include <string>

#include "admin/pages.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "store/postgres_store.h"

namespace netcheck::server {
namespace {

constexpr const char* kExplainHelp =
    "usage: netcheck-server explain --database postgresql://...\n"
    "\n"
    "Prints how PostgreSQL runs each statement of the overview on this\n"
    "database (EXPLAIN ANALYZE, with buffers): every order of the schools with\n"
    "each filter at page 1, page 500 and the last page, the totals, a school's\n"
    "page and the records' pages, so that one can see which index each walks\n"
    "and how long it takes. It only reads; the schema must be this build's.\n"
    "\n"
    "  --database URL  postgresql://... (SQLite plans are not explained)\n";

}  // namespace

int runExplain(int argc, char** argv) {
  const char* command = "explain";
  int status = 0;
  auto options = parseCommandOptions(command, kExplainHelp, argc, argv, {{"database"}}, status);
  if (!options) return status;
  if (!options->positionals.empty()) return usageError(command, "takes no NAME");
  std::string database = options->value("database");
  if (database.rfind("postgresql://", 0) != 0 && database.rfind("postgres://", 0) != 0) {
    return usageError(command, "--database postgresql://... is needed");
  }
  std::string why;
  if (!explainOverview(database, static_cast<int>(kSchoolsPerPage), std::cout, why)) {
    return usageError(command, why);
  }
  return 0;
}

}  // namespace netcheck::server
