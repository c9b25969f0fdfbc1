#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace netcheck::server {

// One school of the official list, as a list file's row gives it.
struct ListedSchool {
  std::string code;                  // the national school code
  std::string name;                  // the official name
  std::string city;                  // 地市
  std::string district;              // 区县
  std::vector<std::string> aliases;  // other names it goes by, as spelled
  int line = 0;                      // the row's line in its file (0 when not from a file)
};

// What the list says of one school, for its page.
struct SchoolRegistration {
  std::string code, city, district;
  bool listed = true;  // false: a newer list left it out (不在名录)
  std::vector<std::string> aliases;
};

// A row of a list that cannot be taken, by its line.
struct ListRefusal {
  int line = 0;
  std::string reason;
};

// What an import did, or would do in a dry run.
struct ImportReport {
  std::vector<ListedSchool> added;
  std::vector<ListedSchool> changed;
  std::vector<ListedSchool> left;     // absent from the file: now 不在名录
  std::vector<ListedSchool> removed;  // absent and removed (--remove-missing)
  std::int64_t unchanged = 0;
  std::int64_t namesMerged = 0;       // unregistered names' rows that a name or alias took in
  std::vector<ListRefusal> refusals;  // any: nothing was written
};

struct ImportOptions {
  bool dryRun = false;
  bool removeMissing = false;
};

// A name typed at the console that matches no registered school.
struct UnmatchedName {
  std::int64_t id = 0;  // its own school row
  std::string school;   // the latest spelling
  std::string schoolKey;
  std::int64_t records = 0;
  std::int64_t lastSeen = 0;  // Unix seconds
};

// A registered school a name resembles.
struct SchoolSuggestion {
  std::int64_t id = 0;
  std::string code, name, city, district;
  double similarity = 0;  // 0 to 1: the share of character bigrams in common (Dice)
};

// An alias given on the admin pages, which can be taken back.
struct AssignedAlias {
  std::string aliasKey;
  std::string alias;
  std::int64_t schoolId = 0;
  std::string school;  // the registered school's name
  std::string code;
  std::int64_t assignedAt = 0;  // Unix seconds
  std::string assignedBy;
};

enum class AssignOutcome {
  kDone,
  kNoSuchName,    // not an unregistered name's row (any more)
  kNoSuchSchool,  // not a registered school
  kNoSuchAlias,   // undo: no alias given on the pages by that key
  kFailed,        // the store failed (logged)
};

// The official list of schools and the names matched to it, in the
// store's database. Every method may be called from any thread; every
// change is one transaction.
class SchoolRegistry {
 public:
  virtual ~SchoolRegistry() = default;

  // Takes a whole list: schools by code are added or changed, those absent
  // are marked 不在名录 (or removed). A list that conflicts with the
  // database (a name or alias another school keeps) is refused whole, with
  // its rows' reasons; nullopt when the store failed.
  virtual std::optional<ImportReport> importList(const std::vector<ListedSchool>& list,
                                                 const ImportOptions& options) = 0;
  // The schools of the current list by code, with every alias; nullopt when
  // the store failed.
  virtual std::optional<std::vector<ListedSchool>> exportList() = 0;
  // The registered school a school key names (its name's key or an alias's);
  // nullopt when none, or when the store failed.
  virtual std::optional<std::int64_t> matchKey(const std::string& schoolKey) = 0;
  // The school of the current list or left out of it with `code`; nullopt
  // when none, or when the store failed.
  virtual std::optional<std::int64_t> schoolWithCode(const std::string& code) = 0;
  // What the list says of a school; nullopt for an unregistered one.
  virtual std::optional<SchoolRegistration> registration(std::int64_t schoolId) = 0;

  // Unregistered names, the most records first; nullopt when the store failed.
  virtual std::optional<std::vector<UnmatchedName>> unmatchedNames(int limit,
                                                                   std::int64_t offset) = 0;
  virtual std::optional<std::int64_t> unmatchedCount() = 0;
  // Up to `limit` registered schools a name resembles, the most alike first.
  virtual std::optional<std::vector<SchoolSuggestion>> suggestions(const std::string& schoolKey,
                                                                   int limit) = 0;
  // Makes an unregistered name an alias of a registered school: its
  // records, counts, totals, day counts and waiting notifications go to
  // that school.
  virtual AssignOutcome assign(std::int64_t nameId, std::int64_t schoolId,
                               const std::string& by) = 0;
  // Takes an assigned alias back: the records typed with it go to a row of
  // their own again.
  virtual AssignOutcome undoAssign(const std::string& aliasKey) = 0;
  // Aliases given on the pages, the latest first.
  virtual std::optional<std::vector<AssignedAlias>> assignedAliases(int limit) = 0;
};

// What is wrong with a list on its own, before any database is asked: a
// missing code or name, a code twice, a name or alias two schools share, an
// alias that is its school's own name or given twice.
std::vector<ListRefusal> checkList(const std::vector<ListedSchool>& list);

struct StoreOptions;
std::unique_ptr<SchoolRegistry> makeSqliteRegistry(const std::string& path,
                                                   const StoreOptions& options);
std::unique_ptr<SchoolRegistry> makePostgresRegistry(const std::string& url,
                                                     const StoreOptions& options);

}  // namespace netcheck::server
