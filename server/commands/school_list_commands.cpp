/*
 * Implements the schools command. import reads a CSV list of schools and collects every fault of
 * the rows and of the list as a whole. Only when there are none does it hand the list to the
 * store's registry, which may refuse rows itself. export reads the registry's list and writes it
 * as CSV to stdout or to a file. Both open an existing database through openExisting and close it
 * before reporting, while runSchools parses the shared options and dispatches on the first
 * positional.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "commands/commands.h"
#include "commands/options.h"
#include "schoollist/school_list_csv.h"
#include "store/record_store.h"

namespace netcheck::server {
namespace {

constexpr const char* kDefaultDatabase = "sqlite:netcheck-records.db";
// A list file larger than this is not a list of schools.
constexpr std::uintmax_t kMaxListBytes = 256ull << 20;

constexpr const char* kSchoolsHelp =
    "usage: netcheck-server schools import FILE [--dry-run] [--remove-missing] [--database URL]\n"
    "       netcheck-server schools export [FILE] [--database URL]\n"
    "\n"
    "import takes the official list of schools from a CSV file (UTF-8, with or\n"
    "without a byte order mark, as Excel's \"CSV UTF-8\" writes it) whose header\n"
    "is 学校代码,学校名称,地市,区县 and optionally 别名 (aliases separated by \"|\").\n"
    "The whole file is taken or nothing: every bad row is listed with its line.\n"
    "Names people typed that match a school's name or alias join that school.\n"
    "A school missing from the file stays, marked 不在名录, unless\n"
    "--remove-missing.\n"
    "export writes the current list in the same form (to standard output\n"
    "without FILE), by code, so that it can be edited and imported again.\n"
    "\n"
    "  --dry-run         print what would be added, changed, left and removed;\n"
    "                    change nothing\n"
    "  --remove-missing  remove the schools the file lacks (their records stay,\n"
    "                    as names of their own)\n"
    "  --database URL    sqlite:PATH or postgresql://... (default sqlite:netcheck-records.db);\n"
    "                    a SQLite file must exist (serve makes it)\n";

std::unique_ptr<RecordStore> openExisting(const char* command, const std::string& url,
                                          int& status) {
  constexpr std::string_view kSqlite = "sqlite:";
  // A SQLite file is checked for first so that the error names its path; an empty path skips the
  // check and is left to openStore, which is told not to create a missing database.
  if (url.starts_with(kSqlite)) {
    std::string path = url.substr(kSqlite.size());
    std::error_code error;
    if (!path.empty() && !std::filesystem::exists(path, error)) {
      status = usageError(command, "no database file " + path + " (serve makes it)");
      return nullptr;
    }
  }
  StoreOptions options;
  options.createMissing = false;
  std::string why;
  auto store = openStore(url, options, why);
  if (!store) status = usageError(command, why);
  return store;
}

std::optional<std::string> readFile(const std::string& path, std::string& why) {
  std::error_code error;
  // file_size fails on a missing file or a path it cannot stat, and its error message is passed
  // on.
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    why = path + ": " + error.message();
    return std::nullopt;
  }
  if (size > kMaxListBytes) {
    why = path + ": larger than a list of schools can be (" + std::to_string(kMaxListBytes >> 20) +
          " MiB)";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit and so makes good() false; only a stream that stopped before
  // the end counts as unreadable.
  if (!in.good() && !in.eof()) {
    why = path + ": cannot be read";
    return std::nullopt;
  }
  return bytes;
}

void printSchools(const char* what, const std::vector<ListedSchool>& schools) {
  for (const ListedSchool& s : schools) {
    // One tab-separated line per school, led by what happened to it, for the dry run.
    std::cout << what << "\t" << s.code << "\t" << s.name << "\t" << s.city << "\t" << s.district
              << "\n";
  }
}

int runImport(const std::string& file, const ParsedOptions& options) {
  const char* command = "schools import";
  std::string why;
  std::optional<std::string> bytes = readFile(file, why);
  if (!bytes) return usageError(command, why);
  SchoolListFile list = readSchoolList(*bytes);
  if (list.unreadable) return usageError(command, file + ": " + *list.unreadable);
  // The rows' own faults and the list's together, so that one run names all.
  std::vector<ListRefusal> refusals = list.refusals;
  // Refusals from parsing and from checkList are joined so that one run lists them all; the store
  // is opened only when this list is empty.
  for (const ListRefusal& r : checkList(list.schools)) refusals.push_back(r);
  int status = 0;
  if (refusals.empty()) {
    auto store = openExisting(command, options.value("database", kDefaultDatabase), status);
    if (!store) return status;
    ImportOptions how{options.has("dry-run"), options.has("remove-missing")};
    // A store without a registry gives no report, and so the same message as a failed import.
    std::optional<ImportReport> report =
        store->registry() ? store->registry()->importList(list.schools, how) : std::nullopt;
    // The store is closed before the report is read; the report is held by value and does not need
    // the store.
    store->close();
    if (!report) return usageError(command, "the database did not take the list");
    // The registry's own refusals replace the empty list; when there are some, they fall through
    // to the same listing as faults of the file.
    refusals = report->refusals;
    if (refusals.empty()) {
      if (how.dryRun) {
        printSchools("added", report->added);
        printSchools("changed", report->changed);
        printSchools("left", report->left);
        printSchools("removed", report->removed);
      }
      std::cerr << "netcheck-server: " << command << ": " << file << ": "
                << (how.dryRun ? "would be " : "") << report->added.size() << " added, "
                << report->changed.size() << " changed, " << report->unchanged << " unchanged, "
                << report->left.size() << " left out (不在名录), " << report->removed.size()
                << " removed; " << report->namesMerged << " typed names "
                << (how.dryRun ? "would join" : "joined") << " their school"
                << (how.dryRun ? " (nothing was changed)" : "") << "\n";
      return 0;
    }
  }
  // stable_sort orders the faults by line and keeps faults of one line in the order they were
  // found.
  std::stable_sort(refusals.begin(), refusals.end(),
                   [](const ListRefusal& a, const ListRefusal& b) { return a.line < b.line; });
  for (const ListRefusal& r : refusals) {
    std::cerr << "netcheck-server: " << command << ": " << file << " line " << r.line << ": "
              << r.reason << "\n";
  }
  std::cerr << "netcheck-server: " << command << ": " << file << ": nothing was imported ("
            << refusals.size() << (refusals.size() == 1 ? " fault" : " faults") << ")\n";
  // Nothing was imported on any refusal, so the status is 2 whether the fault came from the file
  // or from the registry.
  return 2;
}

int runExport(const std::optional<std::string>& file, const ParsedOptions& options) {
  const char* command = "schools export";
  int status = 0;
  auto store = openExisting(command, options.value("database", kDefaultDatabase), status);
  if (!store) return status;
  auto schools = store->registry() ? store->registry()->exportList() : std::nullopt;
  store->close();
  if (!schools) return usageError(command, "the database did not answer");
  std::string text = writeSchoolList(*schools);
  if (!file) {
    std::cout << text << std::flush;
    // The stream's state after the flush tells whether standard output took the whole text.
    return std::cout ? 0 : usageError(command, "standard output could not be written");
  }
  // Written beside and renamed, so that a failed export leaves no half file.
  std::string temporary = *file + ".partial";
  {
    // trunc empties any .partial file already there, and the block closes the stream before the
    // rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary);
      return usageError(command, *file + ": cannot be written");
    }
  }
  std::error_code error;
  // The rename replaces an existing FILE; on failure the temporary is removed and FILE is left as
  // it was.
  std::filesystem::rename(temporary, *file, error);
  if (error) {
    std::filesystem::remove(temporary);
    return usageError(command, *file + ": " + error.message());
  }
  std::cerr << "netcheck-server: " << command << ": " << schools->size()
            << (schools->size() == 1 ? " school" : " schools") << " written to " << *file << "\n";
  return 0;
}

}  // namespace

int runSchools(int argc, char** argv) {
  int status = 0;
  auto options =
      parseCommandOptions("schools", kSchoolsHelp, argc, argv,
                          {{"database"}, {"dry-run", false}, {"remove-missing", false}}, status);
  if (!options) return status;
  const std::vector<std::string>& args = options->positionals;
  if (args.empty()) return usageError("schools", "needs import FILE or export [FILE]");
  if (args[0] == "import") {
    // import needs exactly the action and one FILE; export takes at most one FILE and writes to
    // stdout without it.
    if (args.size() != 2) return usageError("schools import", "needs one FILE");
    return runImport(args[1], *options);
  }
  if (args[0] == "export") {
    if (args.size() > 2) return usageError("schools export", "takes at most one FILE");
    if (options->has("dry-run") || options->has("remove-missing")) {
      return usageError("schools export", "--dry-run and --remove-missing are import's");
    }
    return runExport(args.size() == 2 ? std::optional(args[1]) : std::nullopt, *options);
  }
  return usageError("schools", "unknown action " + args[0] + " (import or export)");
}

}  // namespace netcheck::server
