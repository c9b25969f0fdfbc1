// Storage throughput and overview speed, for SQLite and PostgreSQL:
//   bare      the same 6 KB rows inserted by a bare program in one
//             transaction: the ceiling for that database
//   writer    records through storeRecord and the group-commit writer from
//             64 concurrent clients: records/s and latency to the commit
//   overview  schools() and records() at 10,000 schools / 1,000,000 records
// Usage: netcheck_store_bench [--writer-only] [--rounds N] [--max-batch N]
//                             [sqlite|postgres]...
// (default both; --writer-only runs the writer figure alone, N times, each
// on a fresh database, for side-by-side runs against an older build;
// --max-batch caps the writer's records per transaction, 500 by default)
// Not a test: it prints figures for bench/RESULTS.md.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "postgres_server.h"
#include "sample_records.h"
#include "store/record_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using netcheck::server::RecordStore;
using netcheck::server::RecordToStore;

// Rows per bare-insert run; the 100 sample records are cycled, so each sample is inserted 200
// times.
constexpr int kBareRows = 20000;
// Spread over kClients threads, client c sending records c, c + 64, ...: 20000 = 64 * 312 + 32, so
// clients 0 to 31 send 313 records and the others 312.
constexpr int kWriterRecords = 20000;
constexpr int kClients = 64;
// Used only in the printed line; the scale SQL writes its own 10,000 and 1,000,000 (i % 10000,
// series up to 999999), so changing these constants does not change the data.
constexpr int kSchools = 10000;
constexpr int kRecords = 1000000;
// Each query is timed this many times, and the first run counts too.
constexpr int kRepeats = 15;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the samples by value so sorting leaves the caller's order alone. The rank is floor(p / 100
// * n), clamped to the last index: 15 samples at p = 50 give rank 7, the eighth smallest; 20000
// samples at p = 99 give rank 19800. An empty vector yields 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size()));
  return samples[std::min(rank, samples.size() - 1)];
}

// Prints the reason and ends the process with status 1.
void fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Returns a non-null store or does not return at all.
std::unique_ptr<RecordStore> openOrFail(const std::string& url) {
  std::string why;
  std::unique_ptr<RecordStore> store = netcheck::server::openStore(url, why);
  if (!store) fail(why);
  return store;
}

// Column list shared by both bare inserts; each appends a VALUES tuple for the same 16 columns.
const char* const kInsertColumns =
    "INSERT INTO records (received_at, peer_ip, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, school_id, school_key, dns_carriers,"
    " public_carrier, verdict, ip_mismatch) VALUES ";

// --- bare inserts -----------------------------------------------------------

double bareSqlite(const std::string& path) {
  // Opening and closing through the store creates its schema, so the bare rows go into the same
  // tables and indexes the store writes to.
  openOrFail("sqlite:" + path)->close();  // the schema
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Makes the commit wait until the data is synced to disk.
  sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  // The single school row, id 1, that every bare row names as its school_id.
  sqlite3_exec(db,
               "INSERT INTO schools (id, school_key, school, records, last_seen)"
               " VALUES (1, 'k', 's', 0, 0)",
               nullptr, nullptr, nullptr);
  // ?3, the school text, is bound once and used for both school and school_key; the carrier,
  // verdict and mismatch columns are fixed literals, leaving ten bound parameters.
  std::string sql = std::string(kInsertColumns) +
                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?3, '[\"电信\",\"联通\"]',"
                    " '电信', 'cross_carrier', 0)";
  sqlite3_stmt* insert = nullptr;
  // The persistent flag marks the statement for long reuse; any nonzero return is a failure.
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr)) {
    fail(sqlite3_errmsg(db));
  }
  std::vector<RecordToStore> rows;
  // Built before the clock starts, so making the samples is not timed.
  for (int i = 0; i < 100; ++i) rows.push_back(netcheck::testing::sampleRecord(i));
  auto start = Clock::now();
  // One transaction around every row, so the figure includes exactly one commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kBareRows; ++i) {
    const RecordToStore& r = rows[i % rows.size()];
    sqlite3_reset(insert);
    // received_at climbs by one per row from 1800000000.
    sqlite3_bind_int64(insert, 1, 1800000000 + i);
    const std::string* texts[] = {&r.peerIP,        &r.data.School,        &r.data.LocalIP,
                                  &r.data.PublicIP, &r.data.ConfiguredDNS, &r.data.InterfacesInfo,
                                  &r.data.Routes,   &r.data.OutboundIF,    &r.data.C4Result};
    // texts[t] goes to parameter t + 2, filling ?2 to ?10; SQLITE_STATIC leaves the bytes in
    // place, which holds because rows lives until after the last step.
    for (int t = 0; t < 9; ++t) {
      sqlite3_bind_text(insert, t + 2, texts[t]->data(), static_cast<int>(texts[t]->size()),
                        SQLITE_STATIC);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double elapsed = secondsSince(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  // Rows per second, including the commit.
  return kBareRows / elapsed;
}

double barePostgres(const std::string& url) {
  openOrFail(url)->close();
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) fail(PQerrorMessage(c));
  // The school row, id 1000000000 and key 'bare', that the prepared insert names as school_id.
  PQclear(PQexec(c,
                 "INSERT INTO schools (id, school_key, school, records, last_seen)"
                 " VALUES (1000000000, 'bare', 's', 0, 0)"));
  // $3 fills both school and school_key; ip_mismatch is the boolean false here where SQLite takes
  // 0.
  std::string sql = std::string(kInsertColumns) +
                    "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 1000000000, $3,"
                    " '[\"电信\",\"联通\"]', '电信', 'cross_carrier', false)";
  // Prepared under the name "bare" with no parameter types given, so the server infers them.
  PQclear(PQprepare(c, "bare", sql.c_str(), 0, nullptr));
  std::vector<RecordToStore> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(netcheck::testing::sampleRecord(i));
  // Pipelined in slices of 500 (as the store's writer sends a batch), so
  // that the figure is the database's, not the round trips'.
  auto start = Clock::now();
  // BEGIN is sent before any pipeline, so all slices share one transaction committed at the end.
  PQclear(PQexec(c, "BEGIN"));
  const int kSlice = 500;
  for (int first = 0; first < kBareRows; first += kSlice) {
    // Each slice enters pipeline mode, sends up to 500 inserts without waiting, syncs, drains the
    // results and leaves pipeline mode.
    PQenterPipelineMode(c);
    int last = std::min(first + kSlice, kBareRows);
    // Text forms of received_at for this slice, indexed by i - first.
    std::vector<std::string> times;
    for (int i = first; i < last; ++i) times.push_back(std::to_string(1800000000 + i));
    for (int i = first; i < last; ++i) {
      const RecordToStore& r = rows[i % rows.size()];
      // All ten parameters go as text; null lengths and formats mean text format.
      const char* values[] = {times[i - first].c_str(),      r.peerIP.c_str(),
                              r.data.School.c_str(),         r.data.LocalIP.c_str(),
                              r.data.PublicIP.c_str(),       r.data.ConfiguredDNS.c_str(),
                              r.data.InterfacesInfo.c_str(), r.data.Routes.c_str(),
                              r.data.OutboundIF.c_str(),     r.data.C4Result.c_str()};
      if (PQsendQueryPrepared(c, "bare", 10, values, nullptr, nullptr, 0) != 1) {
        fail(PQerrorMessage(c));
      }
    }
    // The sync point ends the slice; its PGRES_PIPELINE_SYNC result is what ends the drain loop
    // below.
    PQpipelineSync(c);
    // seen counts only PGRES_COMMAND_OK results, at most 500 per slice, so the bound of 1004 is
    // not reached and the loop normally ends on the sync result. Null results, which separate one
    // query's results from the next in pipeline mode, are skipped unless the connection has
    // broken.
    for (int seen = 0; seen < 2 * kSlice + 4;) {
      PGresult* result = PQgetResult(c);
      if (result == nullptr) {
        if (PQstatus(c) != CONNECTION_OK) fail(PQerrorMessage(c));
        continue;
      }
      ExecStatusType status = PQresultStatus(result);
      PQclear(result);
      if (status == PGRES_PIPELINE_SYNC) break;
      // Any other status, such as an error or an aborted pipeline, ends the run.
      if (status != PGRES_COMMAND_OK) fail(PQerrorMessage(c));
      ++seen;
    }
    // Leaving pipeline mode succeeds only once every result has been read, which the drain loop
    // has done.
    PQexitPipelineMode(c);
  }
  PQclear(PQexec(c, "COMMIT"));
  double elapsed = secondsSince(start);
  PQfinish(c);
  return kBareRows / elapsed;
}

// --- the writer ---------------------------------------------------------------

struct WriterFigures {
  // Records per second over the whole run, median and 99th-percentile latency in ms, and the
  // number of records answered without an id.
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  int refused = 0;
};

// 64 clients, each sending its next record when the last one is committed,
// as keep-alive clients of /api/client_submit do.
WriterFigures writer(const std::string& url, std::size_t maxBatch) {
  // maxBatch comes from --max-batch or the StoreOptions default.
  netcheck::server::StoreOptions options;
  options.maxBatch = maxBatch;
  std::string why;
  std::unique_ptr<RecordStore> store = netcheck::server::openStore(url, options, why);
  if (!store) fail(why);
  std::vector<RecordToStore> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(netcheck::testing::sampleRecord(i));
  std::mutex mutex;
  std::vector<double> latencies;
  int refused = 0;
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    // Each thread takes its client number by value and everything else by reference.
    clients.emplace_back([&, client] {
      for (int i = client; i < kWriterRecords; i += kClients) {
        // Per-request state local to the iteration; the callback uses it by reference, and the
        // thread does not leave the iteration until the callback has set answered.
        std::mutex m;
        std::condition_variable done;
        bool answered = false;
        bool stored = false;
        // Latency runs from just before storeRecord to the wake-up, so it covers queueing, the
        // batch and its commit.
        auto sent = Clock::now();
        store->storeRecord(rows[i % rows.size()], [&](std::optional<std::int64_t> id) {
          std::lock_guard lock(m);
          answered = true;
          stored = id.has_value();
          done.notify_one();
        });
        std::unique_lock lock(m);
        done.wait(lock, [&] { return answered; });
        double ms = secondsSince(sent) * 1000;
        // The shared mutex guards latencies and refused across all 64 threads.
        std::lock_guard all(mutex);
        latencies.push_back(ms);
        refused += stored ? 0 : 1;
      }
    });
  }
  // All threads are joined before the rate is taken, so the elapsed time covers every answer.
  for (std::thread& thread : clients) thread.join();
  WriterFigures figures;
  // Elapsed time includes starting the threads.
  figures.perSecond = kWriterRecords / secondsSince(start);
  figures.p50Ms = percentile(latencies, 50);
  figures.p99Ms = percentile(latencies, 99);
  figures.refused = refused;
  // Closed after the figures, so closing is not timed.
  store->close();
  return figures;
}

// --- the overview at scale ----------------------------------------------------

// The records and summaries at scale, made by the database itself in one
// transaction each: small records, so that making them takes a minute, not an
// hour. Verdicts and carriers vary with the row number.
const char* const kSqliteScale[] = {
    "BEGIN",
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
    " INSERT INTO records (received_at, peer_ip, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, school_id, school_key, dns_carriers,"
    " public_carrier, verdict, ip_mismatch)"
    " SELECT 1800000000 + i / 10, '203.0.113.7', '学校 ' || (i % 10000), '10.0.0.7',"
    " '203.0.113.7', '10.0.0.1', 'en0|10.0.0.7|10.0.0.1', 'default 10.0.0.1 UGScg en0',"
    " 'en0 (10.0.0.7)', '218.0.0.189 (电信)', i % 10000 + 1, '学校 ' || (i % 10000),"
    " CASE i % 3 WHEN 0 THEN '[\"电信\"]' WHEN 1 THEN '[\"联通\"]' ELSE '[]' END,"
    " CASE i % 4 WHEN 0 THEN '电信' WHEN 1 THEN '联通' WHEN 2 THEN '移动' ELSE '未知' END,"
    " CASE WHEN i % 997 = 0 THEN 'fake_ip' WHEN i % 3 = 2 THEN 'unknown'"
    "  WHEN i % 2 = 0 THEN 'match' ELSE 'cross_carrier' END, 0 FROM n",
    "INSERT INTO schools (id, school_key, school, records, last_seen, "
    "verdict_probe_failed, verdict_fake_ip, verdict_unknown, verdict_match, verdict_cross_carrier, "
    "public_mobile, public_telecom, public_unicom, public_education, public_unknown, dns_mobile, "
    "dns_telecom, dns_unicom, dns_education)"
    " SELECT school_id, school_key, max(school), count(*), max(received_at), "
    "count(*) FILTER (WHERE verdict = 'probe_failed'), count(*) FILTER (WHERE verdict = 'fake_ip'),"
    " count(*) FILTER (WHERE verdict = 'unknown'), count(*) FILTER (WHERE verdict = 'match'),"
    " count(*) FILTER (WHERE verdict = 'cross_carrier'),"
    " count(*) FILTER (WHERE public_carrier = '移动'), count(*) FILTER (WHERE public_carrier = "
    "'电信'),"
    " count(*) FILTER (WHERE public_carrier = '联通'), count(*) FILTER (WHERE public_carrier = "
    "'教育网'),"
    " count(*) FILTER (WHERE public_carrier = '未知'),"
    " count(*) FILTER (WHERE dns_carriers LIKE '%移动%'), count(*) FILTER (WHERE dns_carriers LIKE "
    "'%电信%'),"
    " count(*) FILTER (WHERE dns_carriers LIKE '%联通%'), count(*) FILTER (WHERE dns_carriers LIKE "
    "'%教育网%')"
    " FROM records GROUP BY school_id",
    "COMMIT",
};

// The Postgres fill inserts schools first with zero counts, then sets them from per-school
// aggregates, then moves both id sequences past the explicit ids; ANALYZE runs after COMMIT. Row i
// = 12345 becomes school_id 2346, key '学校 2345', received_at 1800001234, carrier index 12345 % 4 =
// 1 and verdict cross_carrier, since 12345 % 997 = 381, 12345 % 3 = 0 and 12345 is odd. Each
// school gets 100 rows, 1004 rows get fake_ip, and none get probe_failed.
const char* const kPostgresScale[] = {
    "BEGIN",
    "INSERT INTO schools (id, school_key, school, records, last_seen)"
    " SELECT i + 1, '学校 ' || i, '学校 ' || i, 0, 0 FROM generate_series(0, 9999) i",
    "INSERT INTO records (received_at, peer_ip, school, local_ip, public_ip, configured_dns,"
    " interfaces_info, routes, outbound_if, c4_result, school_id, school_key, dns_carriers,"
    " public_carrier, verdict, ip_mismatch)"
    " SELECT 1800000000 + i / 10, '203.0.113.7', '学校 ' || (i % 10000), '10.0.0.7',"
    " '203.0.113.7', '10.0.0.1', 'en0|10.0.0.7|10.0.0.1', 'default 10.0.0.1 UGScg en0',"
    " 'en0 (10.0.0.7)', '218.0.0.189 (电信)', i % 10000 + 1, '学校 ' || (i % 10000),"
    " CASE i % 3 WHEN 0 THEN '[\"电信\"]' WHEN 1 THEN '[\"联通\"]' ELSE '[]' END,"
    " CASE i % 4 WHEN 0 THEN '电信' WHEN 1 THEN '联通' WHEN 2 THEN '移动' ELSE '未知' END,"
    " CASE WHEN i % 997 = 0 THEN 'fake_ip' WHEN i % 3 = 2 THEN 'unknown'"
    "  WHEN i % 2 = 0 THEN 'match' ELSE 'cross_carrier' END, false"
    " FROM generate_series(0, 999999) i",
    "UPDATE schools s SET records = a.n, last_seen = a.seen, "
    "verdict_probe_failed = a.verdict_probe_failed, verdict_fake_ip = a.verdict_fake_ip, "
    "verdict_unknown = a.verdict_unknown, verdict_match = a.verdict_match, verdict_cross_carrier = "
    "a.verdict_cross_carrier, public_mobile = a.public_mobile, public_telecom = a.public_telecom, "
    "public_unicom = a.public_unicom, public_education = a.public_education, public_unknown = "
    "a.public_unknown, dns_mobile = a.dns_mobile, dns_telecom = a.dns_telecom, dns_unicom = "
    "a.dns_unicom, dns_education = a.dns_education"
    " FROM (SELECT school_id, count(*) AS n, max(received_at) AS seen,"
    " count(*) FILTER (WHERE verdict = 'probe_failed') AS verdict_probe_failed,"
    " count(*) FILTER (WHERE verdict = 'fake_ip') AS verdict_fake_ip,"
    " count(*) FILTER (WHERE verdict = 'unknown') AS verdict_unknown,"
    " count(*) FILTER (WHERE verdict = 'match') AS verdict_match,"
    " count(*) FILTER (WHERE verdict = 'cross_carrier') AS verdict_cross_carrier,"
    " count(*) FILTER (WHERE public_carrier = '移动') AS public_mobile,"
    " count(*) FILTER (WHERE public_carrier = '电信') AS public_telecom,"
    " count(*) FILTER (WHERE public_carrier = '联通') AS public_unicom,"
    " count(*) FILTER (WHERE public_carrier = '教育网') AS public_education,"
    " count(*) FILTER (WHERE public_carrier = '未知') AS public_unknown,"
    " count(*) FILTER (WHERE dns_carriers LIKE '%移动%') AS dns_mobile,"
    " count(*) FILTER (WHERE dns_carriers LIKE '%电信%') AS dns_telecom,"
    " count(*) FILTER (WHERE dns_carriers LIKE '%联通%') AS dns_unicom,"
    " count(*) FILTER (WHERE dns_carriers LIKE '%教育网%') AS dns_education"
    " FROM records GROUP BY school_id) a WHERE a.school_id = s.id",
    "SELECT setval(pg_get_serial_sequence('schools', 'id'), 10000)",
    "SELECT setval(pg_get_serial_sequence('records', 'id'), 1000000)",
    "COMMIT",
    "ANALYZE",
};

// Runs each scale statement in order and exits with SQLite's message on the first failure; ANALYZE
// follows the commit so the planner has statistics, and its result is not checked.
void fillSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  for (const char* sql : kSqliteScale) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) fail(message);
  }
  sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// PGRES_TUPLES_OK is accepted as well because the setval statements return a row.
void fillPostgres(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  for (const char* sql : kPostgresScale) {
    PGresult* result = PQexec(c, sql);
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(PQerrorMessage(c));
    PQclear(result);
  }
  PQfinish(c);
}

// Runs work kRepeats times and prints the row count from the last run with the median and maximum
// in ms.
template <typename Work>
void timeQuery(const char* name, Work work) {
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < kRepeats; ++i) {
    auto start = Clock::now();
    rows = work();
    ms.push_back(secondsSince(start) * 1000);
  }
  std::printf("  %-40s %8zu rows  median %8.2f ms  max %8.2f ms\n", name, rows, percentile(ms, 50),
              *std::max_element(ms.begin(), ms.end()));
}

// Opens and closes the store to create the schema, fills it with the database's own SQL rather
// than storeRecord, times that fill, and then reopens the store to time its queries on the filled
// tables.
void overview(const std::string& url, bool sqlite, const std::string& path) {
  openOrFail(url)->close();
  auto start = Clock::now();
  if (sqlite) {
    fillSqlite(path);
  } else {
    fillPostgres(url);
  }
  std::printf("  made %d schools / %d records in %.1f s\n", kSchools, kRecords,
              secondsSince(start));
  std::unique_ptr<RecordStore> store = openOrFail(url);
  // A default query with no filter set.
  netcheck::server::SchoolQuery all;
  timeQuery("schools() all", [&] { return store->schools(all).size(); });
  netcheck::server::SchoolQuery fake;
  fake.verdict = "fake_ip";
  timeQuery("schools(verdict=fake_ip)", [&] { return store->schools(fake).size(); });
  netcheck::server::SchoolQuery search;
  search.search = "学校 12";
  search.carrier = "联通";
  timeQuery("schools(carrier=联通, search=学校 12)", [&] { return store->schools(search).size(); });
  // Counts 1 row if school 1 is found, else 0.
  timeQuery("school(1)", [&] { return store->school(1) ? std::size_t{1} : 0; });
  netcheck::server::RecordQuery newest;
  timeQuery("records() first page of 100", [&] { return store->records(newest).size(); });
  netcheck::server::RecordQuery deep;
  // Asks for records before a point in the middle of the table, 1000 at a time.
  deep.before = 500000;
  deep.limit = 1000;
  timeQuery("records(before=500000, limit=1000)", [&] { return store->records(deep).size(); });
  netcheck::server::RecordQuery bySchool;
  // Matches the rows with i % 10000 == 4321, 100 of them.
  bySchool.schoolKey = "学校 4321";
  timeQuery("records(school=学校 4321)", [&] { return store->records(bySchool).size(); });
  netcheck::server::RecordQuery rare;
  rare.verdict = "fake_ip";
  timeQuery("records(verdict=fake_ip)", [&] { return store->records(rare).size(); });
  netcheck::server::RecordQuery none;
  // The scale SQL never writes probe_failed, so this times a query that finds nothing.
  none.verdict = "probe_failed";
  timeQuery("records(verdict=probe_failed), none exist",
            [&] { return store->records(none).size(); });
}

// Gives each figure a fresh database: a new bench-N.db file under a temporary directory for
// SQLite, or a new database benchN on a launched durable server for Postgres.
void runBackend(const std::string& kind, bool writerOnly, int rounds, std::size_t maxBatch) {
  std::printf("== %s\n", kind.c_str());
  std::unique_ptr<netcheck::testing::PostgresServer> server;
  char pattern[] = "/tmp/netcheck-store-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  std::string dir = pattern;
  // Captures server by reference, so the server only has to exist by the first call, which comes
  // after it is started below.
  auto fresh = [&, n = 0](std::string* path) mutable -> std::string {
    if (kind == "sqlite") {
      *path = dir + "/bench-" + std::to_string(n++) + ".db";
      return "sqlite:" + *path;
    }
    std::string name = "bench" + std::to_string(n++);
    if (!server->createDatabase(name)) fail(server->error());
    return server->url(name);
  };
  if (kind == "postgres") {
    std::string why;
    if (!netcheck::testing::PostgresServer::available(&why)) fail(why);
    server = std::make_unique<netcheck::testing::PostgresServer>(
        netcheck::testing::PostgresServer::Options{.durable = true});
    if (!server->running()) fail(server->error());
  }
  std::string path;
  std::string url;
  // With --writer-only, only the writer figure runs, once per round, each round on a fresh
  // database.
  if (writerOnly) {
    for (int round = 1; round <= rounds; ++round) {
      url = fresh(&path);
      WriterFigures figures = writer(url, maxBatch);
      std::printf(
          "  round %d, storeRecord, %d clients: %9.0f records/s  p50 %.1f ms  p99 %.1f ms"
          "  refused %d\n",
          round, kClients, figures.perSecond, figures.p50Ms, figures.p99Ms, figures.refused);
    }
    // The server is released before the temporary directory is removed; errors from remove_all are
    // ignored.
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return;
  }
  url = fresh(&path);
  // SQLite's bare run works on the file path, Postgres's on the URL.
  double bare = kind == "sqlite" ? bareSqlite(path) : barePostgres(url);
  std::printf("  bare insert, one transaction:   %9.0f rows/s (%d rows of %zu bytes)\n", bare,
              kBareRows, toJSON(netcheck::testing::sampleRecord(1).data).size());
  url = fresh(&path);
  WriterFigures figures = writer(url, maxBatch);
  std::printf(
      "  storeRecord, %d clients:        %9.0f records/s  p50 %.1f ms  p99 %.1f ms"
      "  refused %d\n",
      kClients, figures.perSecond, figures.p50Ms, figures.p99Ms, figures.refused);
  url = fresh(&path);
  overview(url, kind == "sqlite", path);
  server.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kinds;
  bool writerOnly = false;
  int rounds = 1;
  // Starts from the default in StoreOptions.
  std::size_t maxBatch = netcheck::server::StoreOptions{}.maxBatch;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--writer-only") {
      writerOnly = true;
    } else if (word == "--rounds" && i + 1 < argc) {
      // At least 1; atoi returns 0 for non-numeric text, which becomes 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (word == "--max-batch" && i + 1 < argc) {
      // At least 1, by the same rule.
      maxBatch = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      // Every other word, including a flag with no value after it, is taken as a backend name and
      // rejected below unless it is sqlite or postgres.
      kinds.push_back(word);
    }
  }
  if (kinds.empty()) kinds = {"sqlite", "postgres"};
  for (const std::string& kind : kinds) {
    // Names are checked one at a time in the loop, so a valid backend listed earlier runs before a
    // bad name ends the run.
    if (kind != "sqlite" && kind != "postgres") fail("unknown backend " + kind);
    runBackend(kind, writerOnly, rounds, maxBatch);
  }
  return 0;
}
