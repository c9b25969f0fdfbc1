/*
 * Keeps a database registry of schools. It imports and exports the official list with its aliases,
 * looks typed names up by key, suggests listed schools for unmatched names, and lets admins assign
 * an unmatched name to a school or undo that. Rows with listed NULL are names people typed that
 * match no school; rows with listed 1 or 0 are registered schools. Every public call goes through
 * run, which holds one mutex and reuses one connection. Any change that moves records between rows
 * (absorb, split) is followed by rebuild, which recounts the row from its records, and an import
 * ends by rewriting the bigram table that suggestions reads.
 */
#include "store/school_registry_store.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "rules/school_key.h"
#include "store/name_similarity.h"
#include "store/record_store.h"
#include "store/state_change.h"
#include "store/store_errors.h"
#include "store/stored_fields.h"

namespace netcheck::server {
namespace {

// Attempts per call in run: the first try plus at most two more after retryable errors.
constexpr int kTries = 3;
// Registered schools whose bigrams a name shares most, scored by their name.
constexpr int kSuggestionCandidates = 30;
// Rows per INSERT of the bigram table.
constexpr std::size_t kBigramRowsPerInsert = 200;

// std::stoll throws on text that is not a number; inside run that exception is caught like any
// other store error.
std::int64_t toInteger(const std::string& text) { return std::stoll(text); }

// A registered school as the database holds it.
struct Registered {
  // Filled only from rows whose listed is not NULL, so listed here is always 1 or 0.
  std::int64_t id = 0;
  std::string code, name, key, city, district;
  int listed = 1;  // 1 listed, 0 不在名录
};

// Keyed by the schoolKey of the spelling; assigned is true when the alias row has an assigned_at
// time.
struct Alias {
  std::string key, spelling;
  std::int64_t schoolId = 0;
  bool assigned = false;  // given on the admin pages
};

// The rows of schools that the list's changes touch, and how each is to be
// rebuilt from its records at the end.
struct Touched {
  // Each id is rebuilt once at the end of an import, whatever number of steps touched it.
  std::map<std::int64_t, std::pair<std::string, bool>> rows;  // id -> key, quiet
  void add(std::int64_t id, const std::string& key, bool quiet = false) {
    // try_emplace keeps the first quiet flag and only the key is replaced: add(5, "a", true) then
    // add(5, "b") leaves key "b" with quiet still true.
    auto [at, added] = rows.try_emplace(id, key, quiet);
    if (!added) at->second.first = key;
  }
};

// Adds quote marks without escaping anything inside the text.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

class RegistryStore final : public SchoolRegistry {
 public:
  // No connection is opened here; run opens one on first use.
  RegistryStore(std::string_view backend, std::function<std::unique_ptr<RegistryConnection>()> open,
                const StoreOptions& options)
      : backend_(backend),
        open_(std::move(open)),
        recentDays_(options.recentDays),
        clock_(options.clock) {}

  // Refusals from checkList come back before any database work. Otherwise the whole import runs in
  // one transaction that is rolled back on a dry run or on refusals, so a dry run reports the
  // changes but leaves the database as it was. An empty optional means the store failed.
  std::optional<ImportReport> importList(const std::vector<ListedSchool>& list,
                                         const ImportOptions& options) override {
    ImportReport report;
    report.refusals = checkList(list);
    if (!report.refusals.empty()) return report;
    return run(std::optional<ImportReport>{}, [&](RegistryConnection& c) {
      c.beginChange();
      try {
        ImportReport done = importInTransaction(c, list, options);
        if (options.dryRun || !done.refusals.empty()) {
          c.rollback();
        } else {
          c.commit();
        }
        return std::optional(std::move(done));
      } catch (...) {
        c.rollback();
        throw;
      }
    });
  }

  // Only schools with listed = 1 are exported; aliases of other rows find no entry in byId and are
  // skipped.
  std::optional<std::vector<ListedSchool>> exportList() override {
    return run(std::optional<std::vector<ListedSchool>>{}, [&](RegistryConnection& c) {
      std::vector<ListedSchool> schools;
      std::map<std::int64_t, std::size_t> byId;
      for (const RegistryRow& row :
           c.query("SELECT id, code, school, coalesce(city, ''), coalesce(district, '')"
                   " FROM schools WHERE listed = 1")) {
        byId[toInteger(row[0])] = schools.size();
        // Aliases start empty and the line number is 0, since the school comes from the database
        // rather than a file.
        schools.push_back({row[1], row[2], row[3], row[4], {}, 0});
      }
      for (const RegistryRow& row : c.query("SELECT school_id, alias FROM school_aliases"
                                            " ORDER BY school_id, position, alias_key")) {
        auto at = byId.find(toInteger(row[0]));
        if (at != byId.end()) schools[at->second].aliases.push_back(row[1]);
      }
      // Codes compare as strings, so "10" sorts before "9".
      std::sort(schools.begin(), schools.end(),
                [](const ListedSchool& a, const ListedSchool& b) { return a.code < b.code; });
      return std::optional(std::move(schools));
    });
  }

  // Finds a registered school by its own key or one of its alias keys; the first row returned
  // wins. An empty optional means both no match and a failed store.
  std::optional<std::int64_t> matchKey(const std::string& key) override {
    return run(std::optional<std::int64_t>{}, [&](RegistryConnection& c) {
      std::vector<RegistryRow> rows = c.query(
          "SELECT id FROM schools WHERE school_key = $1 AND listed IS NOT NULL"
          " UNION ALL SELECT school_id FROM school_aliases WHERE alias_key = $1",
          {key});
      if (rows.empty()) return std::optional<std::int64_t>{};
      return std::optional(toInteger(rows[0][0]));
    });
  }

  std::optional<std::int64_t> schoolWithCode(const std::string& code) override {
    return run(std::optional<std::int64_t>{}, [&](RegistryConnection& c) {
      std::vector<RegistryRow> rows =
          c.query("SELECT id FROM schools WHERE code = $1 AND listed IS NOT NULL", {code});
      if (rows.empty()) return std::optional<std::int64_t>{};
      return std::optional(toInteger(rows[0][0]));
    });
  }

  // listed is reported as true only for the value "1", so a school left out of the list (listed 0)
  // is found but not listed.
  std::optional<SchoolRegistration> registration(std::int64_t schoolId) override {
    return run(std::optional<SchoolRegistration>{}, [&](RegistryConnection& c) {
      std::vector<RegistryRow> rows = c.query(
          "SELECT coalesce(code, ''), coalesce(city, ''), coalesce(district, ''), listed"
          " FROM schools WHERE id = $1 AND listed IS NOT NULL",
          {schoolId});
      if (rows.empty()) return std::optional<SchoolRegistration>{};
      SchoolRegistration found{rows[0][0], rows[0][1], rows[0][2], rows[0][3] == "1", {}};
      for (const RegistryRow& alias :
           c.query("SELECT alias FROM school_aliases WHERE school_id = $1"
                   " ORDER BY position, alias_key",
                   {schoolId})) {
        found.aliases.push_back(alias[0]);
      }
      return std::optional(std::move(found));
    });
  }

  // The limit is clamped to 1..1000 and a negative offset to 0, e.g. limit 0 asks for 1 row and
  // 5000 for 1000. The most-used names come first.
  std::optional<std::vector<UnmatchedName>> unmatchedNames(int limit,
                                                           std::int64_t offset) override {
    return run(std::optional<std::vector<UnmatchedName>>{}, [&](RegistryConnection& c) {
      std::vector<UnmatchedName> names;
      for (const RegistryRow& row :
           c.query("SELECT id, school, school_key, records, last_seen FROM schools"
                   " WHERE listed IS NULL ORDER BY records DESC, id DESC LIMIT $1 OFFSET $2",
                   {static_cast<std::int64_t>(std::clamp(limit, 1, 1000)),
                    std::max<std::int64_t>(offset, 0)})) {
        names.push_back({toInteger(row[0]), row[1], row[2], toInteger(row[3]), toInteger(row[4])});
      }
      return std::optional(std::move(names));
    });
  }

  std::optional<std::int64_t> unmatchedCount() override {
    return run(std::optional<std::int64_t>{}, [&](RegistryConnection& c) {
      return std::optional(
          toInteger(c.query("SELECT count(*) FROM schools WHERE listed IS NULL")[0][0]));
    });
  }

  // A key with no bigrams gives an empty list without touching the database. Otherwise the up to
  // 30 schools sharing most bigrams are fetched, scored by name similarity, those scoring 0
  // dropped, and the rest ordered by score, then by id.
  std::optional<std::vector<SchoolSuggestion>> suggestions(const std::string& key,
                                                           int limit) override {
    std::vector<std::string> grams = nameBigrams(key);
    if (grams.empty()) return std::vector<SchoolSuggestion>{};
    return run(std::optional<std::vector<SchoolSuggestion>>{}, [&](RegistryConnection& c) {
      std::string in;
      std::vector<RegistryValue> params;
      // Numbers one placeholder per bigram and puts the candidate limit last: three bigrams give
      // IN ($1, $2, $3) and LIMIT $4.
      for (const std::string& gram : grams) {
        if (!in.empty()) in += ", ";
        params.emplace_back(gram);
        in += "$" + std::to_string(params.size());
      }
      params.emplace_back(std::int64_t{kSuggestionCandidates});
      std::vector<SchoolSuggestion> found;
      for (const RegistryRow& row :
           c.query("SELECT s.id, coalesce(s.code, ''), s.school, coalesce(s.city, ''),"
                   " coalesce(s.district, '') FROM (SELECT school_id, count(*) AS shared"
                   " FROM school_name_bigrams WHERE bigram IN (" +
                       in +
                       ") GROUP BY school_id"
                       " ORDER BY count(*) DESC, school_id LIMIT $" +
                       std::to_string(params.size()) +
                       ") g JOIN schools s ON s.id = g.school_id WHERE s.listed = 1",
                   params)) {
        SchoolSuggestion s{toInteger(row[0]), row[1], row[2], row[3], row[4], 0};
        // Scored against the school's name only, even when it was found through an alias's
        // bigrams.
        s.similarity = nameSimilarity(key, schoolKey(s.name));
        if (s.similarity > 0) found.push_back(std::move(s));
      }
      std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.similarity != b.similarity ? a.similarity > b.similarity : a.id < b.id;
      });
      if (found.size() > static_cast<std::size_t>(std::max(limit, 0))) found.resize(limit);
      return std::optional(std::move(found));
    });
  }

  // Turns an unregistered name into an alias of a registered school in one transaction. The alias
  // takes the name's key and text and goes after the school's last alias (position 0 when it has
  // none). The name's records and waiting notifications then move to the school, and the school is
  // recounted.
  AssignOutcome assign(std::int64_t nameId, std::int64_t schoolId, const std::string& by) override {
    return run(AssignOutcome::kFailed, [&](RegistryConnection& c) {
      c.beginChange();
      try {
        std::vector<RegistryRow> name = c.query(
            "SELECT school_key, school FROM schools WHERE id = $1 AND listed IS NULL", {nameId});
        std::vector<RegistryRow> school = c.query(
            "SELECT school_key FROM schools WHERE id = $1 AND listed IS NOT NULL", {schoolId});
        // The name is checked first, so when both ids are wrong the outcome is kNoSuchName.
        AssignOutcome outcome = name.empty()     ? AssignOutcome::kNoSuchName
                                : school.empty() ? AssignOutcome::kNoSuchSchool
                                                 : AssignOutcome::kDone;
        if (outcome != AssignOutcome::kDone) {
          c.rollback();
          return outcome;
        }
        const std::string& aliasKey = name[0][0];
        const std::string& key = school[0][0];
        c.query(
            "INSERT INTO school_aliases (alias_key, school_id, alias, position, assigned_at,"
            " assigned_by) VALUES ($1, $2, $3, (SELECT coalesce(max(position), -1) + 1"
            " FROM school_aliases WHERE school_id = $2), $4, $5)",
            {aliasKey, schoolId, name[0][1], now(), by});
        absorb(c, nameId, aliasKey, schoolId, key);
        rebuild(c, schoolId, key, false);
        c.commit();
        return AssignOutcome::kDone;
      } catch (...) {
        c.rollback();
        throw;
      }
    });
  }

  // Only aliases given on the admin pages can be undone; an alias from the list gives
  // kNoSuchAlias. The records typed with that alias go to a row of their own. When there were
  // none, no row is made and nothing is recounted.
  AssignOutcome undoAssign(const std::string& aliasKey) override {
    return run(AssignOutcome::kFailed, [&](RegistryConnection& c) {
      c.beginChange();
      try {
        std::vector<RegistryRow> alias = c.query(
            "SELECT a.school_id, s.school_key FROM school_aliases a"
            " JOIN schools s ON s.id = a.school_id"
            " WHERE a.alias_key = $1 AND a.assigned_at IS NOT NULL",
            {aliasKey});
        if (alias.empty()) {
          c.rollback();
          return AssignOutcome::kNoSuchAlias;
        }
        std::int64_t schoolId = toInteger(alias[0][0]);
        const std::string& key = alias[0][1];
        c.query("DELETE FROM school_aliases WHERE alias_key = $1", {aliasKey});
        std::optional<std::int64_t> own = split(c, schoolId, key, aliasKey);
        if (own) {
          rebuild(c, schoolId, key, false);
          // The split row is rebuilt quiet, so getting its old records back does not count as news
          // for notifications.
          rebuild(c, *own, aliasKey, true);
        }
        c.commit();
        return AssignOutcome::kDone;
      } catch (...) {
        c.rollback();
        throw;
      }
    });
  }

  // Newest assignments first; the limit is clamped to 1..1000.
  std::optional<std::vector<AssignedAlias>> assignedAliases(int limit) override {
    return run(std::optional<std::vector<AssignedAlias>>{}, [&](RegistryConnection& c) {
      std::vector<AssignedAlias> found;
      for (const RegistryRow& row :
           c.query("SELECT a.alias_key, a.alias, a.school_id, s.school, coalesce(s.code, ''),"
                   " a.assigned_at, coalesce(a.assigned_by, '') FROM school_aliases a"
                   " JOIN schools s ON s.id = a.school_id WHERE a.assigned_at IS NOT NULL"
                   " ORDER BY a.assigned_at DESC, a.alias_key LIMIT $1",
                   {static_cast<std::int64_t>(std::clamp(limit, 1, 1000))})) {
        found.push_back(
            {row[0], row[1], toInteger(row[2]), row[3], row[4], toInteger(row[5]), row[6]});
      }
      return std::optional(std::move(found));
    });
  }

 private:
  // Runs `work` on the connection, once more after a lost race; a broken
  // connection is opened anew. Failures are logged and give `failed`.
  template <typename Result, typename Work>
  Result run(Result failed, Work work) {
    // The lock is held across retries, so calls are handled one at a time on the single shared
    // connection.
    std::lock_guard lock(mutex_);
    for (int attempt = 1;; ++attempt) {
      try {
        // A failure in open_ is caught below too; with no connection it is not retried, only
        // logged.
        if (!connection_) connection_ = open_();
        return work(*connection_);
      } catch (const std::exception& error) {
        // Whether to retry is decided before a broken connection is dropped, so a retry after a
        // broken connection opens a new one. With kTries 3, attempts 1 and 2 may retry and attempt
        // 3 logs and fails.
        bool retry = connection_ && connection_->retryable(error) && attempt < kTries;
        if (connection_ && connection_->broken(error)) connection_.reset();
        if (retry) continue;
        logStoreError(backend_, std::string("school list: ") + error.what());
        return failed;
      }
    }
  }

  // Seconds from the injected clock when there is one, else from the wall clock.
  std::int64_t now() const { return clock_ ? clock_() : std::time(nullptr); }

  // Moves an unregistered name's row into a registered school's: its
  // records (given the school's key `key`), waiting notifications, then the
  // row itself goes. The school is rebuilt by the caller.
  static void absorb(RegistryConnection& c, std::int64_t nameId, const std::string& nameKey,
                     std::int64_t schoolId, const std::string& key) {
    // Only the name's own records move, and they take the school's key so that rebuild on the
    // school finds them.
    c.query(
        "UPDATE records SET school_id = $1, school_key = $2"
        " WHERE school_key = $3 AND school_id = $4",
        {schoolId, key, nameKey, nameId});
    // Only notifications still waiting are moved to the school.
    c.query("UPDATE notifications SET school_id = $1 WHERE school_id = $2 AND state = 'waiting'",
            {schoolId, nameId});
    // The name's day rows go before its row; the school's day rows are rewritten when the caller
    // rebuilds it.
    c.query("DELETE FROM school_days WHERE school_id = $1", {nameId});
    c.query("DELETE FROM schools WHERE id = $1", {nameId});
  }

  // Moves the records of a registered school typed with `aliasKey` to a row
  // of their own (made, or the one already there); that row's id, nullopt
  // when there were none. Both rows are rebuilt by the caller.
  static std::optional<std::int64_t> split(RegistryConnection& c, std::int64_t schoolId,
                                           const std::string& key, const std::string& aliasKey) {
    // Records are matched by the schoolKey of their text, because records typed with the alias
    // carry the school's key.
    std::vector<std::string> spellings;
    for (const RegistryRow& row :
         c.query("SELECT DISTINCT school FROM records WHERE school_key = $1 AND school_id = $2",
                 {key, schoolId})) {
      if (schoolKey(row[0]) == aliasKey) spellings.push_back(row[0]);
    }
    if (spellings.empty()) return std::nullopt;
    // If a row with this key already exists it is reused; its id is read back either way.
    c.query(
        "INSERT INTO schools (school_key, school, records, last_seen) VALUES ($1, $2, 0, 0)"
        " ON CONFLICT (school_key) DO NOTHING",
        {aliasKey, spellings.front()});
    std::int64_t own =
        toInteger(c.query("SELECT id FROM schools WHERE school_key = $1", {aliasKey})[0][0]);
    for (const std::string& spelling : spellings) {
      c.query(
          "UPDATE records SET school_id = $1, school_key = $2"
          " WHERE school_key = $3 AND school_id = $4 AND school = $5",
          {own, aliasKey, key, schoolId, spelling});
    }
    return own;
  }

  // Sets a school row's counts, day counts, latest record and notify state
  // from its records as they are, so that they equal a recount. A `quiet`
  // row counts as told of its state (a name split off an assignment is not
  // news).
  void rebuild(RegistryConnection& c, std::int64_t id, const std::string& key, bool quiet) {
    // Reads the school's records in id order and sets every derived column from them. The latest
    // verdict is the one from the last record with the highest received_at: for two records both
    // at 100, with verdicts "a" then "b", it is "b". The notify state comes from the last record
    // whose state has a health. With no records everything becomes 0 or empty, and the name stays
    // as it was.
    std::int64_t windowStart = recentWindowStart(now(), recentDays_);
    std::int64_t records = 0, lastSeen = 0;
    std::string latest, spelling;
    Counts counts{};
    std::map<std::int64_t, Counts> days;
    NotifyState notify;
    for (const RegistryRow& row :
         c.query("SELECT received_at, verdict, public_carrier, dns_carriers, school FROM records"
                 " WHERE school_key = $1 AND school_id = $2 ORDER BY id",
                 {key, id})) {
      ++records;
      std::int64_t at = toInteger(row[0]);
      if (at >= lastSeen) {
        lastSeen = at;
        latest = row[1];
      }
      Counts add = countsOf(row[1], row[2], decodeCarriers(row[3]));
      for (std::size_t i = 0; i < kCountColumnCount; ++i) counts[i] += add[i];
      // Only records on or after the window start get per-day counts, and only the first
      // kVerdictColumnCount columns are counted per day.
      if (utcDay(at) >= windowStart) {
        Counts& day = days[utcDay(at)];
        for (std::size_t i = 0; i < kVerdictColumnCount; ++i) day[i] += add[i];
      }
      NotifyState state = notifyStateOf(row[1]);
      if (!state.health.empty()) {
        notify.verdict = state.verdict;
        notify.health = state.health;
      }
      // The last record's text; it renames only unregistered rows, through the CASE below.
      spelling = row[4];
    }
    Counts recent{};
    for (const auto& [day, dayCounts] : days) {
      for (std::size_t i = 0; i < kVerdictColumnCount; ++i) recent[i] += dayCounts[i];
    }
    // These take $1..$7; the count columns and then the recent columns are numbered after them,
    // with the id last.
    std::vector<RegistryValue> params = {records,        lastSeen,      latest,  windowStart,
                                         notify.verdict, notify.health, spelling};
    std::string sql =
        "UPDATE schools SET records = $1, last_seen = $2, latest_verdict = $3, recent_from = $4,"
        " notify_verdict = $5, notify_health = $6,"
        " school = CASE WHEN listed IS NULL AND $7 <> '' THEN $7 ELSE school END";
    for (std::size_t i = 0; i < kCountColumnCount; ++i) {
      params.emplace_back(counts[i]);
      sql += ", " + std::string(kCountColumns[i].column) + " = $" + std::to_string(params.size());
    }
    for (std::size_t i = 0; i < kVerdictColumnCount; ++i) {
      params.emplace_back(recent[i]);
      // The recent column's name is "recent_" plus the count column's name without its first eight
      // characters.
      sql += ", recent_" + std::string(kCountColumns[i].column).substr(8) + " = $" +
             std::to_string(params.size());
    }
    params.emplace_back(id);
    sql += " WHERE id = $" + std::to_string(params.size());
    c.query(sql, params);
    // Day rows are deleted and written again, so a day with no records left in the window
    // disappears.
    c.query("DELETE FROM school_days WHERE school_id = $1", {id});
    for (const auto& [day, dayCounts] : days) {
      std::vector<RegistryValue> dayParams = {id, day};
      std::string columns, values;
      for (std::size_t i = 0; i < kVerdictColumnCount; ++i) {
        dayParams.emplace_back(dayCounts[i]);
        columns += ", " + std::string(kCountColumns[i].column);
        values += ", $" + std::to_string(dayParams.size());
      }
      c.query(
          "INSERT INTO school_days (school_id, day" + columns + ") VALUES ($1, $2" + values + ")",
          dayParams);
    }
    // Copies the notify state into the told columns, so this state counts as already reported.
    if (quiet) {
      c.query(
          "UPDATE schools SET told_health = notify_health, told_verdict = notify_verdict"
          " WHERE id = $1",
          {id});
    }
  }

  // Loads the registry and classifies each listed school as added, changed or unchanged, and each
  // missing one as removed or kept. It refuses spellings held by kept schools or by aliases
  // assigned on the pages, then fills the report. Unless this is a dry run, it removes, delists,
  // renames, drops aliases, writes the list's schools, recounts touched rows and rewrites the
  // bigrams.
  ImportReport importInTransaction(RegistryConnection& c, const std::vector<ListedSchool>& list,
                                   const ImportOptions& options) {
    ImportReport report;
    std::map<std::string, Registered> byCode;
    for (const RegistryRow& row :
         c.query("SELECT id, coalesce(code, ''), school, school_key, coalesce(city, ''),"
                 " coalesce(district, ''), listed FROM schools WHERE listed IS NOT NULL")) {
      Registered r{toInteger(row[0]),
                   row[1],
                   row[2],
                   row[3],
                   row[4],
                   row[5],
                   static_cast<int>(toInteger(row[6]))};
      byCode[r.code] = r;
    }
    std::map<std::string, std::int64_t> unregistered;  // key -> row
    for (const RegistryRow& row :
         c.query("SELECT id, school_key FROM schools WHERE listed IS NULL")) {
      unregistered[row[1]] = toInteger(row[0]);
    }
    std::map<std::string, Alias> aliases;
    std::map<std::int64_t, std::vector<std::string>> aliasesOf;  // school -> keys in order
    for (const RegistryRow& row :
         c.query("SELECT alias_key, alias, school_id, assigned_at IS NOT NULL FROM school_aliases"
                 " ORDER BY school_id, position, alias_key")) {
      // Either "1" or "t" counts as true for the assigned flag.
      Alias a{row[0], row[1], toInteger(row[2]), row[3] == "1" || row[3] == "t"};
      aliasesOf[a.schoolId].push_back(a.key);
      aliases[a.key] = a;
    }
    std::map<std::int64_t, const Registered*> byId;
    // Pointers into byCode stay valid, since map nodes do not move and byCode is not changed
    // afterwards.
    for (const auto& [code, r] : byCode) byId[r.id] = &r;

    // What happens to each school.
    std::set<std::string> inFile;
    std::vector<const ListedSchool*> added, changed;
    std::vector<const Registered*> unchangedRows;
    for (const ListedSchool& s : list) {
      inFile.insert(s.code);
      auto at = byCode.find(s.code);
      if (at == byCode.end()) {
        added.push_back(&s);
        continue;
      }
      const Registered& r = at->second;
      std::vector<std::string> spellings;
      for (const std::string& key : aliasesOf[r.id]) spellings.push_back(aliases[key].spelling);
      // The stored spellings include aliases assigned on the pages, in position order. So a school
      // with such an alias is only unchanged if the file lists those aliases the same way. A
      // school with listed 0 that is back in the file counts as changed.
      bool same = r.name == s.name && r.city == s.city && r.district == s.district &&
                  r.listed == 1 && spellings == s.aliases;
      if (same) {
        ++report.unchanged;
      } else {
        changed.push_back(&s);
      }
    }
    std::vector<const Registered*> removed, left, kept;
    // Schools not in the file are removed with removeMissing and kept otherwise; only kept schools
    // still listed become "left", so ones already at 0 are not touched.
    for (const auto& [code, r] : byCode) {
      if (inFile.count(code) > 0) continue;
      if (options.removeMissing) {
        removed.push_back(&r);
      } else {
        kept.push_back(&r);
        if (r.listed == 1) left.push_back(&r);
      }
    }

    // Names the file gives that the database keeps for another school.
    std::map<std::string, std::string> heldBy;  // key -> why it cannot be taken
    // A kept school holds its own key and every alias key, so no school in the file may take them.
    for (const Registered* r : kept) {
      std::string why = "school " + r->code + " " + quoted(r->name) +
                        ", left out of the list (不在名录), keeps it; use --remove-missing";
      heldBy[r->key] = why;
      for (const std::string& key : aliasesOf[r->id]) heldBy[key] = why;
    }
    // An assigned alias is held only while its school is in the file and no kept school already
    // holds the key.
    for (const auto& [key, a] : aliases) {
      const Registered* owner = byId.count(a.schoolId) ? byId[a.schoolId] : nullptr;
      if (a.assigned && owner != nullptr && inFile.count(owner->code) > 0 &&
          heldBy.count(key) == 0) {
        heldBy[key] = "it was assigned to school " + owner->code + " " + quoted(owner->name) +
                      " on the admin pages; undo that there first";
      }
    }
    // A spelling whose key is held is refused unless it is the school's own key or its own alias.
    // If A lists alias X that was assigned to A, nothing is refused; if B lists X, that line is
    // refused.
    for (const ListedSchool& s : list) {
      auto at = byCode.find(s.code);
      std::int64_t self = at == byCode.end() ? 0 : at->second.id;
      std::vector<std::string> spellings = {s.name};
      spellings.insert(spellings.end(), s.aliases.begin(), s.aliases.end());
      for (const std::string& spelling : spellings) {
        std::string key = schoolKey(spelling);
        auto held = heldBy.find(key);
        if (held == heldBy.end()) continue;
        auto alias = aliases.find(key);
        bool own = alias != aliases.end() && alias->second.schoolId == self && self != 0;
        if (self != 0 && byId[self]->key == key) own = true;
        if (!own) report.refusals.push_back({s.line, quoted(spelling) + ": " + held->second});
      }
    }
    // Nothing has been written yet; importList rolls back the transaction.
    if (!report.refusals.empty()) return report;

    for (const ListedSchool* s : added) report.added.push_back(*s);
    for (const ListedSchool* s : changed) report.changed.push_back(*s);
    auto asListed = [&](const Registered* r) {
      ListedSchool s{r->code, r->name, r->city, r->district, {}, 0};
      for (const std::string& key : aliasesOf[r->id]) s.aliases.push_back(aliases[key].spelling);
      return s;
    };
    for (const Registered* r : left) report.left.push_back(asListed(r));
    for (const Registered* r : removed) report.removed.push_back(asListed(r));
    // Counts each spelling in the file whose key matches an unregistered row; on a dry run this
    // predicts the merges.
    for (const ListedSchool& s : list) {
      if (unregistered.count(schoolKey(s.name)) > 0) ++report.namesMerged;
      for (const std::string& alias : s.aliases) {
        if (unregistered.count(schoolKey(alias)) > 0) ++report.namesMerged;
      }
    }
    // A dry run stops here with the full report and writes nothing.
    if (options.dryRun) return report;

    Touched touched;
    // Removed: each alias's records go back to a row of their own, and the
    // school becomes an unregistered name (or goes, without records).
    for (const Registered* r : removed) {
      for (const std::string& key : aliasesOf[r->id]) {
        c.query("DELETE FROM school_aliases WHERE alias_key = $1", {key});
        // Each alias's records go to their own row, rebuilt quiet; listing it as unregistered lets
        // a school later in this import take it.
        if (auto own = split(c, r->id, r->key, key)) {
          touched.add(*own, key, true);
          unregistered[key] = *own;
        }
      }
      c.query(
          "UPDATE schools SET code = NULL, city = NULL, district = NULL, listed = NULL"
          " WHERE id = $1",
          {r->id});
      // With listed now NULL, the rebuild also renames the row after its last record's text.
      rebuild(c, r->id, r->key, false);
      // A removed school with no records goes; one that still has records stays as an unregistered
      // name under its old key.
      c.query("DELETE FROM schools WHERE id = $1 AND records = 0", {r->id});
      if (!c.query("SELECT id FROM schools WHERE id = $1", {r->id}).empty()) {
        unregistered[r->key] = r->id;
      }
    }
    // A school left out keeps its code and aliases and is only marked listed 0.
    for (const Registered* r : left) {
      c.query("UPDATE schools SET listed = 0 WHERE id = $1", {r->id});
    }
    // Renames: first every renamed school steps off its old key, so that
    // schools may swap names.
    std::vector<std::pair<const ListedSchool*, const Registered*>> renamed;
    for (const ListedSchool* s : changed) {
      const Registered& r = byCode.at(s->code);
      if (schoolKey(s->name) != r.key) {
        renamed.emplace_back(s, &r);
        // The temporary key is built from the code, so two renamed schools never clash on
        // school_key while they swap.
        c.query("UPDATE schools SET school_key = $1 WHERE id = $2",
                {"\x01renaming " + r.code, r.id});
      }
    }
    for (const auto& [s, r] : renamed) {
      std::string key = schoolKey(s->name);
      auto name = unregistered.find(key);
      if (name != unregistered.end()) {
        // An unregistered row with the new key is merged in and deleted, so it must not be rebuilt
        // later or stay in unregistered.
        absorb(c, name->second, key, r->id, key);
        touched.rows.erase(name->second);
        unregistered.erase(name);
      }
      // The school's records move to the new key before the row takes it, so rebuild finds them
      // under that key.
      c.query("UPDATE records SET school_key = $1 WHERE school_key = $2 AND school_id = $3",
              {key, r->key, r->id});
      c.query("UPDATE schools SET school_key = $1 WHERE id = $2", {key, r->id});
    }
    // Aliases the file no longer gives (those assigned on the pages stay).
    for (const ListedSchool* s : changed) {
      const Registered& r = byCode.at(s->code);
      std::set<std::string> wanted;
      for (const std::string& alias : s->aliases) wanted.insert(schoolKey(alias));
      for (const std::string& key : aliasesOf[r.id]) {
        if (wanted.count(key) > 0 || aliases[key].assigned) continue;
        c.query("DELETE FROM school_aliases WHERE alias_key = $1", {key});
        aliases.erase(key);
        // The school's records now carry the new name's key, which is why split searches under it
        // rather than the old key.
        if (auto own = split(c, r.id, schoolKey(s->name), key)) {
          touched.add(*own, key, true);
          unregistered[key] = *own;
        }
      }
    }
    // Every added or changed school as the file gives it.
    std::vector<const ListedSchool*> toWrite = added;
    toWrite.insert(toWrite.end(), changed.begin(), changed.end());
    // An existing code keeps its row. Otherwise an unregistered row with the same key becomes the
    // school, records and all. Otherwise a new empty row is made.
    for (const ListedSchool* s : toWrite) {
      std::string key = schoolKey(s->name);
      auto existing = byCode.find(s->code);
      std::int64_t id = 0;
      if (existing != byCode.end()) {
        id = existing->second.id;
      } else if (auto name = unregistered.find(key); name != unregistered.end()) {
        id = name->second;  // the name people typed becomes the registered school
        touched.rows.erase(id);
        unregistered.erase(name);
      } else {
        id =
            toInteger(c.query("INSERT INTO schools (school_key, school, records, last_seen)"
                              " VALUES ($1, $2, 0, 0) RETURNING id",
                              {key, s->name})[0][0]);
      }
      c.query(
          "UPDATE schools SET code = $1, school = $2, city = $3, district = $4, listed = 1"
          " WHERE id = $5",
          {s->code, s->name, s->city, s->district, id});
      for (std::size_t i = 0; i < s->aliases.size(); ++i) {
        std::string aliasKey = schoolKey(s->aliases[i]);
        auto present = aliases.find(aliasKey);
        // An alias this school already has only gets its spelling and position from the file.
        if (present != aliases.end() && present->second.schoolId == id) {
          c.query("UPDATE school_aliases SET alias = $1, position = $2 WHERE alias_key = $3",
                  {s->aliases[i], static_cast<std::int64_t>(i), aliasKey});
          continue;
        }
        if (auto name = unregistered.find(aliasKey); name != unregistered.end()) {
          // A typed name equal to the new alias is merged into the school, its records taking the
          // school's key, before the alias row is added.
          absorb(c, name->second, aliasKey, id, key);
          touched.rows.erase(name->second);
          unregistered.erase(name);
        }
        c.query(
            "INSERT INTO school_aliases (alias_key, school_id, alias, position)"
            " VALUES ($1, $2, $3, $4)",
            {aliasKey, id, s->aliases[i], static_cast<std::int64_t>(i)});
      }
      // Aliases assigned on the pages come after the file's.
      c.query(
          "UPDATE school_aliases SET position = position + $1"
          " WHERE school_id = $2 AND assigned_at IS NOT NULL AND position < $1",
          {static_cast<std::int64_t>(s->aliases.size()), id});
      touched.add(id, key);
    }
    // Each touched row is recounted once, in id order, after all moves are done.
    for (const auto& [id, how] : touched.rows) rebuild(c, id, how.first, how.second);
    refreshBigrams(c);
    return report;
  }

  // The bigram table anew from every listed school's name and aliases.
  static void refreshBigrams(RegistryConnection& c) {
    // Rebuilds the table from listed schools only; the set drops duplicate (bigram, school) pairs,
    // e.g. when a name and an alias share bigrams.
    c.query("DELETE FROM school_name_bigrams");
    std::set<std::pair<std::string, std::int64_t>> rows;
    for (const RegistryRow& row :
         c.query("SELECT id, school_key FROM schools WHERE listed = 1 UNION ALL"
                 " SELECT a.school_id, a.alias_key FROM school_aliases a"
                 " JOIN schools s ON s.id = a.school_id WHERE s.listed = 1")) {
      std::int64_t id = toInteger(row[0]);
      for (std::string& gram : nameBigrams(row[1])) rows.emplace(std::move(gram), id);
    }
    std::vector<RegistryValue> params;
    std::string values;
    auto flush = [&] {
      if (params.empty()) return;
      c.query("INSERT INTO school_name_bigrams (bigram, school_id) VALUES " + values, params);
      params.clear();
      values.clear();
    };
    for (const auto& [gram, id] : rows) {
      if (!values.empty()) values += ", ";
      params.emplace_back(gram);
      params.emplace_back(id);
      values +=
          "($" + std::to_string(params.size() - 1) + ", $" + std::to_string(params.size()) + ")";
      // Sends 200 rows (400 parameters) per INSERT: 450 rows go as 200, 200 and 50.
      if (params.size() >= 2 * kBigramRowsPerInsert) flush();
    }
    // Sends the last partial batch; with no rows nothing is sent.
    flush();
  }

  const std::string backend_;
  const std::function<std::unique_ptr<RegistryConnection>()> open_;
  const int recentDays_;
  const std::function<std::int64_t()> clock_;
  std::mutex mutex_;
  // Shared by every call under mutex_; reset after a broken connection and opened again on the
  // next attempt.
  std::unique_ptr<RegistryConnection> connection_;
};

}  // namespace

// Checks a list before any database work and returns one refusal per problem. Codes must be set
// and unique, names must have a key, and no key may appear twice within one school or across
// schools. The refusals are stable-sorted by line, so problems on one line keep the order found.
std::vector<ListRefusal> checkList(const std::vector<ListedSchool>& list) {
  std::vector<ListRefusal> refusals;
  std::map<std::string, int> codes;                          // code -> line
  std::map<std::string, std::pair<int, std::string>> names;  // key -> line, code
  for (const ListedSchool& s : list) {
    if (s.code.empty()) refusals.push_back({s.line, "学校代码 is empty"});
    std::string key = schoolKey(s.name);
    if (key.empty()) refusals.push_back({s.line, "学校名称 is empty"});
    if (!s.code.empty()) {
      auto [at, added] = codes.try_emplace(s.code, s.line);
      if (!added) {
        // Points to the first line that gave the code.
        refusals.push_back(
            {s.line, "学校代码 " + s.code + " is also on line " + std::to_string(at->second)});
      }
    }
    std::set<std::string> own;
    std::vector<std::string> spellings = {s.name};
    spellings.insert(spellings.end(), s.aliases.begin(), s.aliases.end());
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      std::string k = schoolKey(spellings[i]);
      // An empty name was already reported above; only empty aliases are reported here.
      if (k.empty()) {
        if (i > 0) refusals.push_back({s.line, "an empty alias in 别名"});
        continue;
      }
      if (!own.insert(k).second) {
        // An alias whose key equals the school's own name gets its own message; any other repeat
        // within the school is "given twice".
        refusals.push_back({s.line, i > 0 && k == key
                                        ? "alias " + quoted(spellings[i]) + " is the school's name"
                                        : "alias " + quoted(spellings[i]) + " is given twice"});
        continue;
      }
      // Points to the first line whose name or alias has this key.
      auto [at, added] = names.try_emplace(k, s.line, s.code);
      if (!added) {
        refusals.push_back({s.line, quoted(spellings[i]) + " is also a name or alias on line " +
                                        std::to_string(at->second.first)});
      }
    }
  }
  std::stable_sort(refusals.begin(), refusals.end(),
                   [](const ListRefusal& a, const ListRefusal& b) { return a.line < b.line; });
  return refusals;
}

// Hands out the store behind the SchoolRegistry interface; open is called on the first use and
// again after a broken connection.
std::unique_ptr<SchoolRegistry> makeRegistryStore(
    std::string_view backend, std::function<std::unique_ptr<RegistryConnection>()> open,
    const StoreOptions& options) {
  return std::make_unique<RegistryStore>(backend, std::move(open), options);
}

}  // namespace netcheck::server
