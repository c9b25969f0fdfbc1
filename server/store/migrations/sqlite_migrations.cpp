#include "migrations/migrations.h"

namespace netcheck::server {
namespace {

// Version 1: records, the per-school summary, administrators, API tokens
// and sessions. Times are Unix seconds. AUTOINCREMENT keeps ids of deleted
// records from coming back.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE schools (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  school_key TEXT NOT NULL UNIQUE,
  school TEXT NOT NULL,
  records INTEGER NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE INDEX schools_by_last_seen ON schools (last_seen, id);

-- Records per school by kind ('verdict', 'public', 'dns') and label.
CREATE TABLE school_counts (
  school_id INTEGER NOT NULL REFERENCES schools (id),
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (school_id, kind, label)
) WITHOUT ROWID;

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

constexpr std::string_view kSteps[] = {kVersion1};

}  // namespace

std::span<const std::string_view> sqliteMigrations() { return kSteps; }

}  // namespace netcheck::server
