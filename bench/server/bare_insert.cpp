// The ceiling for submissions: the rows of N copies of one record inserted
// into the store's records table by a bare program in one transaction, with
// statements prepared once (SQLite) or pipelined (PostgreSQL), nothing else.
// Usage: server_bench_bare_insert URL N RECORD.json
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rules/carrier_table.h"
#include "rules/record_check.h"
#include "rules/verdict.h"
#include "store/record_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// The column list shared by both backends; each insert function appends its own placeholder tuple.
constexpr const char* kInsert =
    "INSERT INTO records (received_at, peer_ip, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, school_id, school_key, dns_carriers,"
    " public_carrier, verdict, ip_mismatch) VALUES ";

struct Row {
  // Index 10 is school_id: SQLite skips it in favour of a subquery, and PostgreSQL overwrites it
  // with the id of the school row it inserts.
  std::vector<std::string> texts;  // the 16 values as text, in kInsert's order
};

Row rowOf(const netcheck::ClientData& d, const netcheck::server::DerivedFields& f, long schoolId,
          bool postgres) {
  std::string carriers = "[";
  // For carriers a and b this builds ["a","b"]: the size test puts a comma before every element
  // but the first.
  for (const auto& c : f.dnsCarriers) carriers += (carriers.size() > 1 ? ",\"" : "\"") + c + "\"";
  carriers += "]";
  // received_at is the current time in seconds, the peer is loopback, and ip_mismatch is written
  // as true/false for PostgreSQL and 1/0 for SQLite.
  return Row{{std::to_string(std::time(nullptr)), "127.0.0.1", d.School, d.LocalIP, d.PublicIP,
              d.ConfiguredDNS, d.InterfacesInfo, d.Routes, d.OutboundIF, d.C4Result,
              std::to_string(schoolId), f.schoolKey, carriers, f.publicCarrier, f.verdict,
              postgres ? (f.ipMismatch ? "true" : "false") : (f.ipMismatch ? "1" : "0")}};
}

bool sqliteOK(int rc, sqlite3* db) {
  // DONE and ROW are step results, not errors, so they count as success as well.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
  return false;
}

double insertSQLite(const std::string& path, const Row& row, long n) {
  sqlite3* db = nullptr;
  if (!sqliteOK(sqlite3_open(path.c_str(), &db), db)) return -1;
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr,
               nullptr);
  // A school row is inserted for the records to point at; the placeholder tuple takes its id as
  // the largest one in schools.
  sqlite3_exec(db,
               "INSERT INTO schools (school_key, school, records, last_seen)"
               " VALUES ('bench', 'bench', 0, 0)",
               nullptr, nullptr, nullptr);
  std::string sql =
      std::string(kInsert) + "(?,?,?,?,?,?,?,?,?,?,(SELECT max(id) FROM schools),?,?,?,?,?)";
  sqlite3_stmt* insert = nullptr;
  if (!sqliteOK(
          sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr),
          db)) {
    return -1;
  }
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (long i = 0; i < n; ++i) {
    int column = 1;
    for (std::size_t k = 0; k < row.texts.size(); ++k) {
      // Skipping index 10 binds the remaining 15 values to parameters 1 to 15 in order.
      if (k == 10) continue;  // school_id comes from the subquery
      // SQLITE_STATIC is enough because row outlives every step of the statement.
      sqlite3_bind_text(insert, column++, row.texts[k].data(),
                        static_cast<int>(row.texts[k].size()), SQLITE_STATIC);
    }
    if (!sqliteOK(sqlite3_step(insert), db)) return -1;
    // The reset lets the same prepared statement run again on the next pass.
    sqlite3_reset(insert);
  }
  if (!sqliteOK(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db)) return -1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

// The result is always cleared, whether or not it has the wanted status.
bool pgOK(PGresult* result, ExecStatusType want, PGconn* conn) {
  bool ok = result != nullptr && PQresultStatus(result) == want;
  if (!ok) std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(conn));
  PQclear(result);
  return ok;
}

double insertPostgres(const std::string& url, const Row& row, long n) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(conn));
    return -1;
  }
  // clock_timestamp gives this school a key that differs from run to run, and RETURNING supplies
  // its id.
  PGresult* school = PQexec(conn,
                            "INSERT INTO schools (school_key, school, records, last_seen)"
                            " VALUES ('bench-' || clock_timestamp(), 'bench', 0, 0) RETURNING id");
  if (PQresultStatus(school) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(conn));
    return -1;
  }
  Row r = row;
  r.texts[10] = PQgetvalue(school, 0, 0);
  PQclear(school);
  std::string sql =
      std::string(kInsert) + "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16)";
  if (!pgOK(PQprepare(conn, "insert", sql.c_str(), 16, nullptr), PGRES_COMMAND_OK, conn)) {
    return -1;
  }
  // values points into r.texts, so r must not change until the pipeline has been sent.
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& t : r.texts) {
    values.push_back(t.c_str());
    lengths.push_back(static_cast<int>(t.size()));
  }
  auto start = Clock::now();
  if (!pgOK(PQexec(conn, "BEGIN"), PGRES_COMMAND_OK, conn)) return -1;
  // BEGIN comes first, outside the pipeline, so all n pipelined inserts fall inside one
  // transaction.
  PQenterPipelineMode(conn);
  for (long i = 0; i < n; ++i) {
    PQsendQueryPrepared(conn, "insert", 16, values.data(), lengths.data(), nullptr, 0);
  }
  PQpipelineSync(conn);
  long done = 0;
  for (;;) {
    PGresult* result = PQgetResult(conn);
    // In pipeline mode a null result marks the end of one statement's results, not the end of the
    // stream; reading stops at the sync.
    if (result == nullptr) continue;  // end of one statement's results
    ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status == PGRES_PIPELINE_SYNC) break;
    if (status == PGRES_COMMAND_OK) ++done;
    if (status == PGRES_FATAL_ERROR) {
      std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(conn));
      return -1;
    }
  }
  PQexitPipelineMode(conn);
  if (!pgOK(PQexec(conn, "COMMIT"), PGRES_COMMAND_OK, conn)) return -1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  PQfinish(conn);
  // Any statement that did not return COMMAND_OK makes done fall short of n, and the run then
  // reports -1.
  return done == n ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: server_bench_bare_insert URL N RECORD.json\n");
    return 2;
  }
  std::string url = argv[1];
  long n = std::atol(argv[2]);
  std::ifstream file(argv[3], std::ios::binary);
  std::stringstream body;
  body << file.rdbuf();
  // The file must pass the same record check as a submission; its derived fields are computed with
  // a loopback peer.
  auto checked = netcheck::server::checkRecord(body.str());
  if (!std::holds_alternative<netcheck::ClientData>(checked)) {
    std::fprintf(stderr, "%s: not a record\n", argv[3]);
    return 2;
  }
  const auto& data = std::get<netcheck::ClientData>(checked);
  netcheck::server::CarrierTable table;
  auto derived = netcheck::server::deriveFields(data, "127.0.0.1", table);

  // The store makes the schema; the rows then go in without it.
  std::string why;
  // Opening the store creates the schema; it is then closed so the bare program is the only writer
  // while rows go in.
  auto store = netcheck::server::openStore(url, why);
  if (!store) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  store->close();
  store.reset();

  bool postgres = url.starts_with("postgresql:");
  Row row = rowOf(data, derived, 0, postgres);
  // For SQLite the URL's first seven characters are dropped to get the database path.
  double seconds = postgres ? insertPostgres(url, row, n) : insertSQLite(url.substr(7), row, n);
  if (seconds < 0) return 1;
  // The rate is n divided by the timed seconds; 10000 rows in 2 s prints 5000 rows/s.
  std::printf("bare insert: %ld rows of %zu bytes in one transaction, %.3f s, %.0f rows/s\n", n,
              body.str().size(), seconds, static_cast<double>(n) / seconds);
  return 0;
}
