#include "migrations/migrations.h"

namespace netcheck::server {
namespace {

// Version 1: records, the per-school summary, administrators, API tokens
// and sessions. Times are Unix seconds. AUTOINCREMENT keeps ids of deleted
// records from coming back.
constexpr std::string_view kVersion1 = R"sql(
-- One row per school key, with the number of its records per verdict,
-- per public carrier and per DNS carrier.
CREATE TABLE schools (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  school_key TEXT NOT NULL UNIQUE,
  school TEXT NOT NULL,
  records INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  verdict_probe_failed INTEGER NOT NULL DEFAULT 0,
  verdict_fake_ip INTEGER NOT NULL DEFAULT 0,
  verdict_unknown INTEGER NOT NULL DEFAULT 0,
  verdict_match INTEGER NOT NULL DEFAULT 0,
  verdict_cross_carrier INTEGER NOT NULL DEFAULT 0,
  public_mobile INTEGER NOT NULL DEFAULT 0,
  public_telecom INTEGER NOT NULL DEFAULT 0,
  public_unicom INTEGER NOT NULL DEFAULT 0,
  public_education INTEGER NOT NULL DEFAULT 0,
  public_unknown INTEGER NOT NULL DEFAULT 0,
  dns_mobile INTEGER NOT NULL DEFAULT 0,
  dns_telecom INTEGER NOT NULL DEFAULT 0,
  dns_unicom INTEGER NOT NULL DEFAULT 0,
  dns_education INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX schools_by_last_seen ON schools (last_seen, id);

CREATE TABLE records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at INTEGER NOT NULL,
  peer_ip TEXT NOT NULL,
  school TEXT NOT NULL,
  local_ip TEXT NOT NULL,
  public_ip TEXT NOT NULL,
  configured_dns TEXT NOT NULL,
  interfaces_info TEXT NOT NULL,
  routes TEXT NOT NULL,
  outbound_if TEXT NOT NULL,
  c4_result TEXT NOT NULL,
  school_id INTEGER NOT NULL REFERENCES schools (id),
  school_key TEXT NOT NULL,
  dns_carriers TEXT NOT NULL,
  public_carrier TEXT NOT NULL,
  verdict TEXT NOT NULL,
  ip_mismatch INTEGER NOT NULL
);
CREATE INDEX records_by_school ON records (school_key, id);
CREATE INDEX records_by_verdict ON records (verdict, id);
CREATE INDEX records_by_received_at ON records (received_at);

CREATE TABLE admins (
  name TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL
);

CREATE TABLE api_tokens (
  token_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  hash TEXT NOT NULL
);

CREATE TABLE sessions (
  id_hash TEXT PRIMARY KEY,
  user_name TEXT NOT NULL,
  csrf_token TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);
)sql";

// Version 2: when each API token was made and last used (Unix seconds; a
// token made before has 0 and NULL).
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE api_tokens ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE api_tokens ADD COLUMN last_used INTEGER;
)sql";

// Version 3: the batch markers PostgreSQL's writer commits with each batch.
// SQLite's writer always knows whether its COMMIT happened and leaves the
// table empty; it is made so that both schemas keep the same versions.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE committed_batches (
  batch_id TEXT PRIMARY KEY,
  committed_at INTEGER NOT NULL
);
CREATE INDEX committed_batches_by_time ON committed_batches (committed_at);
)sql";

// Version 4: the nameserver each record's probe went to; each school's
// current state: its latest record's verdict and its records of the recent
// window by verdict, kept from per-day counts (days since 1970 in UTC) so
// that the overview reads one row per school. recent_from is the first day
// the recent counts hold; a school whose recent_from is not the reader's
// window start is counted again from its days.
constexpr std::string_view kVersion4 = R"sql(
ALTER TABLE records ADD COLUMN probe_dns TEXT NOT NULL DEFAULT '';
ALTER TABLE schools ADD COLUMN latest_verdict TEXT NOT NULL DEFAULT '';
ALTER TABLE schools ADD COLUMN recent_from INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schools ADD COLUMN recent_probe_failed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schools ADD COLUMN recent_fake_ip INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schools ADD COLUMN recent_unknown INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schools ADD COLUMN recent_match INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schools ADD COLUMN recent_cross_carrier INTEGER NOT NULL DEFAULT 0;
CREATE TABLE school_days (
  school_id INTEGER NOT NULL,
  day INTEGER NOT NULL,
  verdict_probe_failed INTEGER NOT NULL DEFAULT 0,
  verdict_fake_ip INTEGER NOT NULL DEFAULT 0,
  verdict_unknown INTEGER NOT NULL DEFAULT 0,
  verdict_match INTEGER NOT NULL DEFAULT 0,
  verdict_cross_carrier INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (school_id, day)
);
CREATE INDEX school_days_by_day ON school_days (day);
INSERT INTO school_days (school_id, day, verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier)
  SELECT school_id, received_at / 86400, sum(verdict = 'probe_failed'), sum(verdict = 'fake_ip'), sum(verdict = 'unknown'), sum(verdict = 'match'), sum(verdict = 'cross_carrier')
  FROM records GROUP BY school_id, received_at / 86400;
UPDATE schools SET latest_verdict = coalesce(
  (SELECT verdict FROM records WHERE records.school_id = schools.id ORDER BY id DESC LIMIT 1), '');
)sql";

// Version 5: notifications of a school's state. Each school keeps its latest
// good or bad verdict (written with the record that brought it) and what was
// last told, and when; a school whose two differ in health is waiting to be
// told. The outbox holds one row per notification and target until it was
// delivered or given up.
constexpr std::string_view kVersion5 = R"sql(
ALTER TABLE schools ADD COLUMN notify_verdict TEXT NOT NULL DEFAULT '';
ALTER TABLE schools ADD COLUMN notify_health TEXT NOT NULL DEFAULT '';
ALTER TABLE schools ADD COLUMN told_health TEXT NOT NULL DEFAULT '';
ALTER TABLE schools ADD COLUMN told_verdict TEXT NOT NULL DEFAULT '';
ALTER TABLE schools ADD COLUMN told_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX schools_to_tell ON schools (id) WHERE notify_health <> told_health;

CREATE TABLE notifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at INTEGER NOT NULL,
  school_id INTEGER NOT NULL,
  school TEXT NOT NULL,
  old_verdict TEXT NOT NULL,
  new_verdict TEXT NOT NULL,
  target_id TEXT NOT NULL,
  target TEXT NOT NULL,
  payload TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting',
  attempts INTEGER NOT NULL DEFAULT 0,
  due_at INTEGER NOT NULL,
  held_until INTEGER NOT NULL DEFAULT 0,
  last_result TEXT NOT NULL DEFAULT '',
  finished_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX notifications_due ON notifications (target_id, due_at) WHERE state = 'waiting';
)sql";

// Version 6: the overview ranked and sorted in SQL. Each school's bad
// records of the recent window and their share of its recent records are
// columns the database keeps (a school with none has share 0), with an
// index for each order of the overview (by name it is the school key's own
// index), so that a page is a short walk of one index. The recent counts are the sums of the school's per-day rows
// (days leaving the window are subtracted and their rows deleted), so they
// are summed once here; recent_from is no longer read. main_carrier is the
// school's most frequent public carrier (among equal counts the label first
// in bytewise order; "未知" before any record), which the overview's chart
// groups by: its index holds the verdict counts, so that the chart's totals
// are one walk of it, and the id before them, so that a school's entry stays
// where it is as its counts grow.
constexpr std::string_view kVersion6 = R"sql(
ALTER TABLE schools ADD COLUMN recent_bad INTEGER GENERATED ALWAYS AS (
  recent_probe_failed + recent_fake_ip + recent_cross_carrier) VIRTUAL;
ALTER TABLE schools ADD COLUMN recent_share REAL GENERATED ALWAYS AS (
  CAST(recent_probe_failed + recent_fake_ip + recent_cross_carrier AS REAL) /
  max(1, recent_probe_failed + recent_fake_ip + recent_unknown + recent_match + recent_cross_carrier)) VIRTUAL;
ALTER TABLE schools ADD COLUMN main_carrier TEXT GENERATED ALWAYS AS (CASE
  WHEN public_education > 0 AND public_education >= public_unknown AND public_education >= public_telecom AND public_education >= public_mobile AND public_education >= public_unicom THEN '教育网'
  WHEN public_unknown > 0 AND public_unknown > public_education AND public_unknown >= public_telecom AND public_unknown >= public_mobile AND public_unknown >= public_unicom THEN '未知'
  WHEN public_telecom > 0 AND public_telecom > public_education AND public_telecom > public_unknown AND public_telecom >= public_mobile AND public_telecom >= public_unicom THEN '电信'
  WHEN public_mobile > 0 AND public_mobile > public_education AND public_mobile > public_unknown AND public_mobile > public_telecom AND public_mobile >= public_unicom THEN '移动'
  WHEN public_unicom > 0 AND public_unicom > public_education AND public_unicom > public_unknown AND public_unicom > public_telecom AND public_unicom > public_mobile THEN '联通'
  ELSE '未知' END) VIRTUAL;
UPDATE schools SET
  recent_probe_failed = coalesce((SELECT sum(verdict_probe_failed) FROM school_days d WHERE d.school_id = schools.id), 0),
  recent_fake_ip = coalesce((SELECT sum(verdict_fake_ip) FROM school_days d WHERE d.school_id = schools.id), 0),
  recent_unknown = coalesce((SELECT sum(verdict_unknown) FROM school_days d WHERE d.school_id = schools.id), 0),
  recent_match = coalesce((SELECT sum(verdict_match) FROM school_days d WHERE d.school_id = schools.id), 0),
  recent_cross_carrier = coalesce((SELECT sum(verdict_cross_carrier) FROM school_days d WHERE d.school_id = schools.id), 0);
CREATE INDEX schools_by_trouble ON schools (recent_share, recent_bad, last_seen, id);
CREATE INDEX schools_by_records ON schools (records, id);
CREATE INDEX schools_by_main_carrier ON schools (main_carrier, id, verdict_probe_failed,
  verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier);
)sql";

// Version 7: the overview's totals kept by the database. Each school is
// counted in one row of school_totals: its main carrier, the verdicts it
// has records of (bit i for the i-th verdict column: probe_failed 1,
// fake_ip 2, unknown 4, match 8, cross_carrier 16), the carriers it has
// records of as public or DNS carrier (移动 1, 电信 2, 联通 4, 教育网 8,
// 未知 16), with the schools of that row and their records by verdict.
// Triggers on schools move a school from its old row to its new one in the
// same transaction as every change of its counts, so that the unfiltered
// overview and its verdict and carrier filters add up a few rows instead of
// every school. The recent window's counts are not among them, so moving
// the window leaves the totals as they are. Rows whose schools have left
// stay at zero. slot is always 0 here: it spreads PostgreSQL's instances
// over rows of their own, and this store has one writer.
constexpr std::string_view kVersion7 = R"sql(
CREATE TABLE school_totals (
  slot INTEGER NOT NULL,
  main_carrier TEXT NOT NULL,
  verdicts INTEGER NOT NULL,
  carriers INTEGER NOT NULL,
  schools INTEGER NOT NULL,
  verdict_probe_failed INTEGER NOT NULL,
  verdict_fake_ip INTEGER NOT NULL,
  verdict_unknown INTEGER NOT NULL,
  verdict_match INTEGER NOT NULL,
  verdict_cross_carrier INTEGER NOT NULL,
  PRIMARY KEY (slot, main_carrier, verdicts, carriers)
) WITHOUT ROWID;
INSERT INTO school_totals (slot, main_carrier, verdicts, carriers, schools, verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier)
  SELECT 0, s.main_carrier,
    CASE WHEN s.verdict_probe_failed > 0 THEN 1 ELSE 0 END + CASE WHEN s.verdict_fake_ip > 0 THEN 2 ELSE 0 END + CASE WHEN s.verdict_unknown > 0 THEN 4 ELSE 0 END + CASE WHEN s.verdict_match > 0 THEN 8 ELSE 0 END + CASE WHEN s.verdict_cross_carrier > 0 THEN 16 ELSE 0 END,
    CASE WHEN s.public_mobile + s.dns_mobile > 0 THEN 1 ELSE 0 END + CASE WHEN s.public_telecom + s.dns_telecom > 0 THEN 2 ELSE 0 END + CASE WHEN s.public_unicom + s.dns_unicom > 0 THEN 4 ELSE 0 END + CASE WHEN s.public_education + s.dns_education > 0 THEN 8 ELSE 0 END + CASE WHEN s.public_unknown > 0 THEN 16 ELSE 0 END,
    count(*), sum(s.verdict_probe_failed), sum(s.verdict_fake_ip), sum(s.verdict_unknown), sum(s.verdict_match), sum(s.verdict_cross_carrier)
  FROM schools s GROUP BY 1, 2, 3, 4;
CREATE TRIGGER schools_totals_insert AFTER INSERT ON schools BEGIN
  INSERT INTO school_totals (slot, main_carrier, verdicts, carriers, schools, verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier) VALUES (0, NEW.main_carrier,
    CASE WHEN NEW.verdict_probe_failed > 0 THEN 1 ELSE 0 END + CASE WHEN NEW.verdict_fake_ip > 0 THEN 2 ELSE 0 END + CASE WHEN NEW.verdict_unknown > 0 THEN 4 ELSE 0 END + CASE WHEN NEW.verdict_match > 0 THEN 8 ELSE 0 END + CASE WHEN NEW.verdict_cross_carrier > 0 THEN 16 ELSE 0 END,
    CASE WHEN NEW.public_mobile + NEW.dns_mobile > 0 THEN 1 ELSE 0 END + CASE WHEN NEW.public_telecom + NEW.dns_telecom > 0 THEN 2 ELSE 0 END + CASE WHEN NEW.public_unicom + NEW.dns_unicom > 0 THEN 4 ELSE 0 END + CASE WHEN NEW.public_education + NEW.dns_education > 0 THEN 8 ELSE 0 END + CASE WHEN NEW.public_unknown > 0 THEN 16 ELSE 0 END,
    1, NEW.verdict_probe_failed, NEW.verdict_fake_ip, NEW.verdict_unknown, NEW.verdict_match, NEW.verdict_cross_carrier)
    ON CONFLICT (slot, main_carrier, verdicts, carriers) DO UPDATE SET schools = school_totals.schools + excluded.schools, verdict_probe_failed = school_totals.verdict_probe_failed + excluded.verdict_probe_failed, verdict_fake_ip = school_totals.verdict_fake_ip + excluded.verdict_fake_ip, verdict_unknown = school_totals.verdict_unknown + excluded.verdict_unknown, verdict_match = school_totals.verdict_match + excluded.verdict_match, verdict_cross_carrier = school_totals.verdict_cross_carrier + excluded.verdict_cross_carrier;
END;
CREATE TRIGGER schools_totals_update AFTER UPDATE OF verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier, public_mobile, public_telecom, public_unicom, public_education, public_unknown, dns_mobile, dns_telecom, dns_unicom, dns_education ON schools BEGIN
  INSERT INTO school_totals (slot, main_carrier, verdicts, carriers, schools, verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier) VALUES (0, OLD.main_carrier,
    CASE WHEN OLD.verdict_probe_failed > 0 THEN 1 ELSE 0 END + CASE WHEN OLD.verdict_fake_ip > 0 THEN 2 ELSE 0 END + CASE WHEN OLD.verdict_unknown > 0 THEN 4 ELSE 0 END + CASE WHEN OLD.verdict_match > 0 THEN 8 ELSE 0 END + CASE WHEN OLD.verdict_cross_carrier > 0 THEN 16 ELSE 0 END,
    CASE WHEN OLD.public_mobile + OLD.dns_mobile > 0 THEN 1 ELSE 0 END + CASE WHEN OLD.public_telecom + OLD.dns_telecom > 0 THEN 2 ELSE 0 END + CASE WHEN OLD.public_unicom + OLD.dns_unicom > 0 THEN 4 ELSE 0 END + CASE WHEN OLD.public_education + OLD.dns_education > 0 THEN 8 ELSE 0 END + CASE WHEN OLD.public_unknown > 0 THEN 16 ELSE 0 END,
    -1, -OLD.verdict_probe_failed, -OLD.verdict_fake_ip, -OLD.verdict_unknown, -OLD.verdict_match, -OLD.verdict_cross_carrier)
    ON CONFLICT (slot, main_carrier, verdicts, carriers) DO UPDATE SET schools = school_totals.schools + excluded.schools, verdict_probe_failed = school_totals.verdict_probe_failed + excluded.verdict_probe_failed, verdict_fake_ip = school_totals.verdict_fake_ip + excluded.verdict_fake_ip, verdict_unknown = school_totals.verdict_unknown + excluded.verdict_unknown, verdict_match = school_totals.verdict_match + excluded.verdict_match, verdict_cross_carrier = school_totals.verdict_cross_carrier + excluded.verdict_cross_carrier;
  INSERT INTO school_totals (slot, main_carrier, verdicts, carriers, schools, verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier) VALUES (0, NEW.main_carrier,
    CASE WHEN NEW.verdict_probe_failed > 0 THEN 1 ELSE 0 END + CASE WHEN NEW.verdict_fake_ip > 0 THEN 2 ELSE 0 END + CASE WHEN NEW.verdict_unknown > 0 THEN 4 ELSE 0 END + CASE WHEN NEW.verdict_match > 0 THEN 8 ELSE 0 END + CASE WHEN NEW.verdict_cross_carrier > 0 THEN 16 ELSE 0 END,
    CASE WHEN NEW.public_mobile + NEW.dns_mobile > 0 THEN 1 ELSE 0 END + CASE WHEN NEW.public_telecom + NEW.dns_telecom > 0 THEN 2 ELSE 0 END + CASE WHEN NEW.public_unicom + NEW.dns_unicom > 0 THEN 4 ELSE 0 END + CASE WHEN NEW.public_education + NEW.dns_education > 0 THEN 8 ELSE 0 END + CASE WHEN NEW.public_unknown > 0 THEN 16 ELSE 0 END,
    1, NEW.verdict_probe_failed, NEW.verdict_fake_ip, NEW.verdict_unknown, NEW.verdict_match, NEW.verdict_cross_carrier)
    ON CONFLICT (slot, main_carrier, verdicts, carriers) DO UPDATE SET schools = school_totals.schools + excluded.schools, verdict_probe_failed = school_totals.verdict_probe_failed + excluded.verdict_probe_failed, verdict_fake_ip = school_totals.verdict_fake_ip + excluded.verdict_fake_ip, verdict_unknown = school_totals.verdict_unknown + excluded.verdict_unknown, verdict_match = school_totals.verdict_match + excluded.verdict_match, verdict_cross_carrier = school_totals.verdict_cross_carrier + excluded.verdict_cross_carrier;
END;
CREATE TRIGGER schools_totals_delete AFTER DELETE ON schools BEGIN
  INSERT INTO school_totals (slot, main_carrier, verdicts, carriers, schools, verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier) VALUES (0, OLD.main_carrier,
    CASE WHEN OLD.verdict_probe_failed > 0 THEN 1 ELSE 0 END + CASE WHEN OLD.verdict_fake_ip > 0 THEN 2 ELSE 0 END + CASE WHEN OLD.verdict_unknown > 0 THEN 4 ELSE 0 END + CASE WHEN OLD.verdict_match > 0 THEN 8 ELSE 0 END + CASE WHEN OLD.verdict_cross_carrier > 0 THEN 16 ELSE 0 END,
    CASE WHEN OLD.public_mobile + OLD.dns_mobile > 0 THEN 1 ELSE 0 END + CASE WHEN OLD.public_telecom + OLD.dns_telecom > 0 THEN 2 ELSE 0 END + CASE WHEN OLD.public_unicom + OLD.dns_unicom > 0 THEN 4 ELSE 0 END + CASE WHEN OLD.public_education + OLD.dns_education > 0 THEN 8 ELSE 0 END + CASE WHEN OLD.public_unknown > 0 THEN 16 ELSE 0 END,
    -1, -OLD.verdict_probe_failed, -OLD.verdict_fake_ip, -OLD.verdict_unknown, -OLD.verdict_match, -OLD.verdict_cross_carrier)
    ON CONFLICT (slot, main_carrier, verdicts, carriers) DO UPDATE SET schools = school_totals.schools + excluded.schools, verdict_probe_failed = school_totals.verdict_probe_failed + excluded.verdict_probe_failed, verdict_fake_ip = school_totals.verdict_fake_ip + excluded.verdict_fake_ip, verdict_unknown = school_totals.verdict_unknown + excluded.verdict_unknown, verdict_match = school_totals.verdict_match + excluded.verdict_match, verdict_cross_carrier = school_totals.verdict_cross_carrier + excluded.verdict_cross_carrier;
END;
)sql";

// Version 8: the schools counted by state for the metrics, and the
// notifications retention finds by age, each read through an index.
constexpr std::string_view kVersion8 = R"sql(
CREATE INDEX schools_by_latest_verdict ON schools (latest_verdict);
CREATE INDEX notifications_by_created_at ON notifications (created_at);
)sql";

// The official list of schools: a registered school's national code (unique
// when given), its city (地市) and district (区县), and whether the current
// list holds it (1, 0 = 不在名录; NULL for a name that was never registered);
// the aliases by their school key.
constexpr std::string_view kRegistryStandIn = R"sql(
ALTER TABLE schools ADD COLUMN code TEXT;
ALTER TABLE schools ADD COLUMN city TEXT;
ALTER TABLE schools ADD COLUMN district TEXT;
ALTER TABLE schools ADD COLUMN listed INTEGER;
CREATE UNIQUE INDEX schools_by_code ON schools (code) WHERE code IS NOT NULL;
CREATE TABLE school_aliases (alias_key TEXT PRIMARY KEY, school_id BIGINT NOT NULL);
)sql";

// Accounts and API tokens that see one region only: NULL is the whole
// province, else "CITY" or "CITY/DISTRICT" as the official list names them.
// The registered schools by region, for the scoped reads and the region
// table.
constexpr std::string_view kScopes = R"sql(
ALTER TABLE admins ADD COLUMN scope TEXT;
ALTER TABLE api_tokens ADD COLUMN scope TEXT;
CREATE INDEX schools_by_region ON schools (city, district, code) WHERE city IS NOT NULL;
)sql";

// Version 11: the official list of schools on the columns of the list's
// first step. A registered school's row keeps its official name in school
// and that name's key as school_key. Other names of a school are aliases by
// their key: alias is the spelling, position the order its list gave them,
// assigned_at and assigned_by tell an alias given on the admin pages (NULL:
// from a list file). Unregistered names (listed NULL) are read most records
// first. The bigrams of each listed name and alias find the registered
// schools a typed name resembles.
constexpr std::string_view kVersion11 = R"sql(
ALTER TABLE school_aliases ADD COLUMN alias TEXT NOT NULL DEFAULT '';
ALTER TABLE school_aliases ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
ALTER TABLE school_aliases ADD COLUMN assigned_at BIGINT;
ALTER TABLE school_aliases ADD COLUMN assigned_by TEXT;
UPDATE school_aliases SET alias = alias_key;
CREATE INDEX school_aliases_by_school ON school_aliases (school_id);
CREATE INDEX schools_unregistered ON schools (records, id) WHERE listed IS NULL;
CREATE TABLE school_name_bigrams (
  bigram TEXT NOT NULL,
  school_id BIGINT NOT NULL,
  PRIMARY KEY (bigram, school_id)
) WITHOUT ROWID;
)sql";

constexpr std::string_view kSteps[] = {kVersion1, kVersion2, kVersion3, kVersion4, kVersion5, kVersion6, kVersion7, kVersion8, kRegistryStandIn, kScopes, kVersion11};

}  // namespace

std::span<const std::string_view> sqliteMigrations() { return kSteps; }

}  // namespace netcheck::server
