// PostgreSQL at a national size, through the store's own schema:
//   fill        N schools and M records over the last months (records of
//               the sample's size, one school with 10,000 of its own, one
//               day of 500,000), by INSERT ... SELECT in chunks on three
//               connections: time, disk, and what TOAST makes of a record
//   overview    p99 of every overview request (each order and filter at
//               page 1, page 500, the last page), a search by part of a
//               name, a school's page, the records' keyset pages through
//               the busy day, the CSV of one month
//   retention   the month before the oldest kept one dropped
//   migrate     (--migrate-only) the months step on a database of the
//               previous schema holding M records
// (--retention-only skips the overview.)
// Usage: national_bench [--schools N] [--records N] [--months N]
//                       [--migrate-only] [--retention-only] [--runs N]
//                       [--explain FILE]
// Not a test: it prints figures for bench/RESULTS.md.
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/csv_export.h"
#include "postgres_server.h"
#include "previous_schema.h"
#include "sample_records.h"
#include "store/postgres_store.h"
#include "store/record_store.h"
#include "store/school_queries.h"

namespace {

using Clock = std::chrono::steady_clock;
using netcheck::server::RecordStore;
using netcheck::server::SchoolOrder;
using netcheck::server::SchoolQuery;

// Prints the reason and ends the process with status 1; Connection and the argument parsing rely
// on it never returning.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "national_bench: %s\n", why.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns one libpq connection from construction to destruction; any connection or statement error
// ends the run through fail, so callers never handle an error value.
class Connection {
 public:
  explicit Connection(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) fail(PQerrorMessage(c_));
  }
  ~Connection() { PQfinish(c_); }
  // Returns the first column of the first row as text, or "" for commands and empty results. For
  // example, "SELECT min(id) ..." gives digits that callers read with atoll.
  std::string run(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    // Without parameters a text may hold several statements.
    PGresult* r = values.empty() ? PQexec(c_, sql.c_str())
                                 : PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()),
                                                nullptr, values.data(), nullptr, nullptr, 0);
    ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string why = PQerrorMessage(c_);
      PQclear(r);
      fail(why + " in " + sql.substr(0, 200));
    }
    std::string out = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
};

// The sample record's long texts, with "{h}" where the host's number goes.
std::string interfacesTemplate() {
  std::string text = netcheck::testing::sampleRecord(0).data.InterfacesInfo;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, ".1|") == 0 || text.compare(i, 2, ".1\n") == 0) {
      out += ".{h}";
      i += 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

// School g's name: a city, a number, a kind.
const char* kSchoolName =
    "(array['杭州市','宁波市','温州市','嘉兴市','湖州市','绍兴市','金华市','衢州市','舟山市',"
    "'台州市','丽水市'])[{g} % 11 + 1] || '第' || {g} || (CASE {g} % 3 WHEN 0 THEN '中学'"
    " WHEN 1 THEN '小学' ELSE '实验学校' END)";

// Replaces every occurrence, resuming after the inserted text, so a `to` containing `from` is not
// replaced again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// National defaults of 500,000 schools and 10,000,000 records over 5 months; each can be set by an
// option.
struct Size {
  long schools = 500000;
  long records = 10000000;
  int months = 5;
};

// The records g of [from, to): record g's school is spread over all by a
// multiplicative hash, but every 1000th belongs to school 1 (10,000 of
// 10,000,000); time grows with g from `start` over `span` seconds. The
// verdict's hash takes g / 7 too, so that a school's records do not all
// share one verdict.
std::string recordsInsert(long schools, long from, long to, long total, std::int64_t start,
                          std::int64_t span) {
  // Multiplicative hash of the record number onto schools 1 to N. For example, with 500,000
  // schools, g = 1 gives 1 + 2654435761 % 500000 = 435762, while g = 1000 gives school 1.
  std::string school = "(CASE WHEN g % 1000 = 0 THEN 1 ELSE 1 + (g * 2654435761) % " +
                       std::to_string(schools) + " END)";
  // Names come from the school number s, so the records' school and school_key match what fill
  // wrote for that school.
  std::string name = replaced(kSchoolName, "{g}", "s");
  // received_at spreads the chunk evenly, and integer division in SQL truncates. For example, from
  // 1, to 50001 and span 86400 give row 25001 start + 25000 * 86400 / 50000 = start + 43200. $1
  // and $2 carry the interfaces and routes templates.
  return "INSERT INTO records (id, received_at, peer_ip, school, local_ip, public_ip,"
         " configured_dns, interfaces_info, routes, outbound_if, c4_result, school_id, school_key,"
         " dns_carriers, public_carrier, verdict, ip_mismatch, probe_dns)"
         " SELECT g, " + std::to_string(start) + " + (g - " + std::to_string(from) + ") * " +
         std::to_string(span) + " / " + std::to_string(std::max(1L, to - from)) +
         ", '203.0.113.' || (g % 250 + 1), " + name + ", '192.168.1.' || (g % 250 + 1),"
         " '203.0.113.' || (g % 250 + 1), '192.168.1.1, 202.96.134.133',"
         " replace($1, '{h}', (g % 250 + 1)::text), replace($2, '{h}', (g % 250 + 1)::text),"
         " 'en0 (192.168.1.' || (g % 250 + 1) || ')', '218.0.0.189 (电信), 58.0.0.17 (联通)',"
         " s, " + name + ","
         " (array['[\"电信\"]','[\"移动\"]','[\"联通\"]','[\"教育网\"]'])[s % 4 + 1],"
         " (array['电信','移动','联通','教育网'])[(s + 1) % 4 + 1],"
         " (CASE WHEN (g * 31 + g / 7) % 100 < 70 THEN 'match' WHEN (g * 31 + g / 7) % 100 < 80 THEN 'cross_carrier'"
         " WHEN (g * 31 + g / 7) % 100 < 88 THEN 'fake_ip' WHEN (g * 31 + g / 7) % 100 < 95 THEN 'unknown'"
         " ELSE 'probe_failed' END), false, '202.96.134.133'"
         " FROM (SELECT g, " + school + " AS s FROM generate_series(" + std::to_string(from) +
         "::bigint, " + std::to_string(to - 1) + ") g) x";
  (void)total;
}

// Runs `work(i)` for i in [0, count) on `threads` threads.
void inParallel(int count, int threads, const std::function<void(int)>& work) {
  // Threads claim indices from one atomic counter, so each index runs exactly once and a slow
  // piece does not hold back the rest.
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) work(i);
    });
  }
  for (std::thread& t : pool) t.join();
}

// Midnight UTC of a Unix time; for example, 90000 gives 86400.
std::int64_t dayStart(std::int64_t t) { return t / 86400 * 86400; }

// Fills the schema's tables as the writer would have left them.
void fill(const std::string& url, const Size& size, std::int64_t now) {
  Connection c(url);
  auto start = Clock::now();
  // The totals trigger is held off during the bulk insert; main recounts the totals once the fill
  // ends.
  c.run("ALTER TABLE schools DISABLE TRIGGER schools_totals");
  // Schools get key and name from kSchoolName with their number, zero records and last_seen 0; the
  // summary update below fills the rest.
  c.run("INSERT INTO schools (id, school_key, school, records, last_seen) SELECT g, k, k, 0, 0"
        " FROM (SELECT g, " + replaced(kSchoolName, "{g}", "g") +
        " AS k FROM generate_series(1, " + std::to_string(size.schools) + ") g) s");
  // Moves the id sequence past the inserted ids, so later default ids do not collide with them.
  c.run("SELECT setval(pg_get_serial_sequence('schools', 'id'), " + std::to_string(size.schools) +
        ")");
  std::printf("  schools: %.1f s\n", secondsSince(start));

  // The months before now, and yesterday holding 500,000 of the records.
  const long busyDay = std::min(500000L, size.records / 10);
  const long spread = size.records - busyDay;
  const std::int64_t yesterday = dayStart(now) - 86400;
  // Months are counted as 30 days here.
  const std::int64_t from = yesterday - static_cast<std::int64_t>(size.months) * 30 * 86400;
  // A step of 28 days is no longer than any calendar month, so each month from the first record's
  // day to a month past now gets at least one partition call.
  for (std::int64_t t = from; t <= now + 86400 * 31; t += 86400 * 28) {
    c.run("SELECT records_month_partition(" + std::to_string(t) + ")");
  }
  std::string interfaces = interfacesTemplate();
  std::string routes = netcheck::testing::sampleRecord(0).data.Routes;
  // Each INSERT ... SELECT covers at most 50,000 ids.
  const long chunk = 50000;
  struct Piece {
    long from, to;
    std::int64_t start, span;
  };
  std::vector<Piece> pieces;
  // Ids 1 to spread cover the months up to yesterday, each piece taking time in proportion to its
  // ids, so received_at rises with id.
  for (long g = 1; g <= spread; g += chunk) {
    long to = std::min(spread + 1, g + chunk);
    std::int64_t span = yesterday - from;
    pieces.push_back({g, to, from + (g - 1) * span / spread, (to - g) * span / spread});
  }
  // Ids after spread share yesterday's 86,400 seconds, continuing the rise in time after the
  // spread range.
  for (long g = spread + 1; g <= size.records; g += chunk) {
    long to = std::min(size.records + 1, g + chunk);
    pieces.push_back({g, to, yesterday + (g - spread - 1) * 86400 / busyDay,
                      (to - g) * 86400 / busyDay});
  }
  start = Clock::now();
  std::atomic<long> done{0};
  // Three workers insert disjoint id ranges, so the order in which pieces finish does not matter.
  inParallel(static_cast<int>(pieces.size()), 3, [&](int i) {
    // A PGconn must not be used by two threads at once, so each piece opens its own connection.
    Connection w(url);
    const Piece& p = pieces[static_cast<std::size_t>(i)];
    // span is kept at least 1 second.
    w.run(recordsInsert(size.schools, p.from, p.to, size.records, p.start, std::max<std::int64_t>(1, p.span)),
          {interfaces, routes});
    // `done +=` returns the new total as this call left it.
    long n = done += p.to - p.from;
    // Prints when the total has just passed a multiple of 1,000,000, for example 1,000,000 to
    // 1,049,999. A piece adds at most one chunk, so no million is skipped, though two pieces may
    // both print.
    if (n % 1000000 < chunk) {
      std::printf("    %ld records, %.0f s\n", n, secondsSince(start));
      std::fflush(stdout);
    }
  });
  // As for schools: the sequence moves past the ids the fill set directly.
  c.run("SELECT setval(pg_get_serial_sequence('records', 'id'), " + std::to_string(size.records) +
        ")");
  std::printf("  records: %.1f s (%.0f records/s)\n", secondsSince(start),
              size.records / secondsSince(start));

  // Each school's summary from its records, as the writer keeps it.
  start = Clock::now();
  // Day number 29 days before today, so the recent window is 30 days including today; for example,
  // today as day 20000 gives 19971.
  std::string window = std::to_string(dayStart(now) / 86400 - 29);
  // More sort and hash memory for this session's large aggregates only.
  c.run("SET work_mem = '256MB'");
  // latest is the verdict of the highest id, which the fill makes the newest record.
  c.run("UPDATE schools s SET records = a.n, last_seen = a.last, latest_verdict = a.latest,"
        " verdict_probe_failed = a.pf, verdict_fake_ip = a.fi, verdict_unknown = a.un,"
        " verdict_match = a.ma, verdict_cross_carrier = a.cc,"
        " public_mobile = a.pm, public_telecom = a.pt, public_unicom = a.pu,"
        " public_education = a.pe, dns_mobile = a.dm, dns_telecom = a.dt, dns_unicom = a.du,"
        " dns_education = a.de, recent_from = " + window +
        " FROM (SELECT school_id, count(*) n, max(received_at) last,"
        " (array_agg(verdict ORDER BY id DESC))[1] latest,"
        " count(*) FILTER (WHERE verdict = 'probe_failed') pf,"
        " count(*) FILTER (WHERE verdict = 'fake_ip') fi,"
        " count(*) FILTER (WHERE verdict = 'unknown') un,"
        " count(*) FILTER (WHERE verdict = 'match') ma,"
        " count(*) FILTER (WHERE verdict = 'cross_carrier') cc,"
        " count(*) FILTER (WHERE public_carrier = '移动') pm,"
        " count(*) FILTER (WHERE public_carrier = '电信') pt,"
        " count(*) FILTER (WHERE public_carrier = '联通') pu,"
        " count(*) FILTER (WHERE public_carrier = '教育网') pe,"
        " count(*) FILTER (WHERE dns_carriers LIKE '%移动%') dm,"
        " count(*) FILTER (WHERE dns_carriers LIKE '%电信%') dt,"
        " count(*) FILTER (WHERE dns_carriers LIKE '%联通%') du,"
        " count(*) FILTER (WHERE dns_carriers LIKE '%教育网%') de"
        " FROM records GROUP BY school_id) a WHERE s.id = a.school_id");
  // Schools no record hashed to are removed, so every school left has records.
  c.run("DELETE FROM schools WHERE records = 0");
  // One row per school and day in the window, with a count for each verdict; the recent counters
  // below are their sums.
  c.run("INSERT INTO school_days (school_id, day, verdict_probe_failed, verdict_fake_ip,"
        " verdict_unknown, verdict_match, verdict_cross_carrier)"
        " SELECT school_id, received_at / 86400, count(*) FILTER (WHERE verdict = 'probe_failed'),"
        " count(*) FILTER (WHERE verdict = 'fake_ip'), count(*) FILTER (WHERE verdict = 'unknown'),"
        " count(*) FILTER (WHERE verdict = 'match'),"
        " count(*) FILTER (WHERE verdict = 'cross_carrier')"
        " FROM records WHERE received_at >= " + window + " * 86400 GROUP BY 1, 2");
  c.run("UPDATE schools s SET recent_probe_failed = d.pf, recent_fake_ip = d.fi,"
        " recent_unknown = d.un, recent_match = d.ma, recent_cross_carrier = d.cc"
        " FROM (SELECT school_id, sum(verdict_probe_failed) pf, sum(verdict_fake_ip) fi,"
        " sum(verdict_unknown) un, sum(verdict_match) ma, sum(verdict_cross_carrier) cc"
        " FROM school_days GROUP BY school_id) d WHERE s.id = d.school_id");
  // The trigger is on again before any other writer; main recounts the totals it keeps.
  c.run("ALTER TABLE schools ENABLE TRIGGER schools_totals");
  std::printf("  summaries: %.1f s\n", secondsSince(start));
  start = Clock::now();
  // Refreshes planner statistics after the bulk load, before any query is timed.
  c.run("VACUUM (ANALYZE)");
  std::printf("  vacuum and analyze: %.1f s\n", secondsSince(start));
}

// p50 and p99 of `runs` timed calls, after two untimed ones.
void timeIt(const std::string& what, int runs, const std::function<std::size_t()>& call) {
  // Two untimed warm-up calls, so the timed runs see warm caches.
  call();
  call();
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    rows = call();
    ms.push_back(secondsSince(start) * 1000);
  }
  // p99 is the element at 99% of the sorted count, capped at the last one; with 30 runs that is
  // index 29, the slowest.
  std::sort(ms.begin(), ms.end());
  std::printf("  %-58s p50 %7.1f ms  p99 %7.1f ms  (%zu rows)\n", what.c_str(),
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], rows);
  std::fflush(stdout);
}

// Current resident memory in kB from /proc, or 0 when the line is absent; unlike ru_maxrss it can
// fall as well as rise.
long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void overview(RecordStore& store, const std::string& url, std::int64_t now, int runs) {
  struct Filter {
    std::string name;
    SchoolQuery q;
  };
  // Five filters, each timed for its totals and for every order at three pages.
  std::vector<Filter> filters(5);
  filters[0].name = "all";
  filters[1].name = "verdict=fake_ip";
  filters[1].q.verdict = "fake_ip";
  filters[2].name = "carrier=移动";
  filters[2].q.carrier = "移动";
  filters[3].name = "search 第1234";
  filters[3].q.search = "第1234";
  filters[4].name = "state=probe_failed";
  filters[4].q.latestVerdict = "probe_failed";
  const char* orders[] = {"last seen", "trouble", "name", "records"};
  for (Filter& f : filters) {
    std::optional<netcheck::server::SchoolTotals> totals = store.schoolTotals(f.q);
    // The filter's school count, read once to place its last page.
    std::int64_t schools = totals ? totals->schools : 0;
    timeIt("totals, " + f.name, runs, [&] { return store.schoolTotals(f.q) ? 1u : 0u; });
    for (SchoolOrder order : netcheck::server::kSchoolOrders) {
      // Offsets 0, 49,900 and the start of the last hundred; for example, 12,345 schools give
      // 12344 / 100 * 100 = 12,300.
      for (auto [page, offset] : {std::pair<const char*, std::int64_t>{"page 1", 0},
                                  {"page 500", 49900},
                                  {"last page", std::max<std::int64_t>(0, (schools - 1) / 100 * 100)}}) {
        SchoolQuery q = f.q;
        q.order = order;
        q.limit = 100;
        q.offset = offset;
        // orders[] is indexed by the SchoolOrder value, so its names must follow the enum's order.
        timeIt(std::string(orders[static_cast<int>(order)]) + ", " + page + ", " + f.name, runs,
               [&] { return store.schools(q).size(); });
      }
    }
  }
  timeIt("school page: school(1)", runs, [&] { return store.school(1) ? 1u : 0u; });
  timeIt("school page: schoolHistory(1), 10,000 records", runs, [&] {
    auto h = store.schoolHistory(1, 0, 10000);
    return h ? h->size() : 0u;
  });
  netcheck::server::RecordQuery mine;
  // School 1's key selects its newest records; school(1) is queried twice, once to test and once
  // for the key.
  mine.schoolKey = store.school(1) ? store.school(1)->schoolKey : "";
  timeIt("school page: records(school), newest 100", runs,
         [&] { return store.records(mine).size(); });

  // The busy day by keyset, a page of 1000 at a time, each page timed.
  Connection c(url);
  std::int64_t yesterday = dayStart(now) - 86400;
  // First id of the busy day; ids rise with time, so keyset pages from it read the day in order.
  std::int64_t first = std::atoll(
      c.run("SELECT min(id) FROM records WHERE received_at >= " + std::to_string(yesterday)).c_str());
  std::vector<double> ms;
  // recordsAfter takes the last id already read, so paging starts one below the first.
  std::int64_t after = first - 1;
  long read = 0;
  auto dayStartTime = Clock::now();
  for (;;) {
    auto start = Clock::now();
    auto page = store.recordsAfter(after, 1000);
    ms.push_back(secondsSince(start) * 1000);
    // The page is timed before the exit test, so ms holds at least one entry when it is sorted.
    if (!page || page->empty()) break;
    read += static_cast<long>(page->size());
    after = page->back().id;
    // Stops at 500,000 records even when later ids continue into today.
    if (read >= 500000) break;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  records by keyset through the busy day: %ld records, %zu pages of 1000 in %.1f s,"
              " p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              read, ms.size(), secondsSince(dayStartTime), ms[ms.size() / 2],
              ms[ms.size() * 99 / 100], ms.back());

  // The CSV of the last whole month.
  std::time_t t = static_cast<std::time_t>(yesterday);
  std::tm parts{};
  gmtime_r(&t, &parts);
  // The first of yesterday's month, 00:00 UTC, ends the exported window. Decrementing tm_mon gives
  // the month before, and timegm turns January's month -1 into December of the previous year.
  parts.tm_mday = 1;
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  std::int64_t monthEnd = timegm(&parts);
  parts.tm_mon -= 1;
  std::int64_t monthStart = timegm(&parts);
  netcheck::server::CsvFilter filter;
  filter.from = monthStart;
  filter.to = monthEnd;
  netcheck::server::BodySource body = netcheck::server::csvExportSource(store, filter);
  // Resident memory is sampled after each piece, showing how much the streamed export holds at
  // once.
  long rssBefore = residentKb(), rssMax = rssBefore;
  std::size_t bytes = 0, lines = 0;
  auto start = Clock::now();
  for (;;) {
    std::optional<std::string> piece = body();
    if (!piece) fail("the CSV failed");
    // The body source gives nullopt on failure and an empty string at the end.
    if (piece->empty()) break;
    bytes += piece->size();
    lines += static_cast<std::size_t>(std::count(piece->begin(), piece->end(), '\n'));
    rssMax = std::max(rssMax, residentKb());
  }
  double seconds = secondsSince(start);
  // Rows counted in SQL over [monthStart, monthEnd), to set beside the CSV's lines.
  std::int64_t rows = std::atoll(c.run("SELECT count(*) FROM records WHERE received_at >= " +
                                       std::to_string(monthStart) + " AND received_at < " +
                                       std::to_string(monthEnd))
                                     .c_str());
  std::printf("  CSV of one month: %lld records, %.1f MB, %zu lines, %.1f s, %.0f records/s,"
              " resident memory +%.1f MiB\n",
              static_cast<long long>(rows), bytes / 1e6, lines, seconds, rows / seconds,
              (rssMax - rssBefore) / 1024.0);
}

// Sizes of the records table are summed over its partitions through pg_inherits. TOAST here is
// table size minus the main fork, so it also holds the free-space and visibility maps.
std::string sizes(Connection& c) {
  return c.run(
      "SELECT 'database ' || pg_size_pretty(pg_database_size(current_database())) ||"
      " ', records ' || pg_size_pretty(sum(pg_table_size(i.inhrelid))) ||"
      " ' (heap ' || pg_size_pretty(sum(pg_relation_size(i.inhrelid))) || ', TOAST ' ||"
      " pg_size_pretty(sum(pg_table_size(i.inhrelid) - pg_relation_size(i.inhrelid))) ||"
      "  '), its indexes ' || pg_size_pretty(sum(pg_indexes_size(i.inhrelid))) ||"
      " ', schools with indexes ' || pg_size_pretty(pg_total_relation_size('schools'))"
      " FROM pg_inherits i WHERE i.inhparent = 'records'::regclass");
}

}  // namespace

int main(int argc, char** argv) {
  Size size;
  bool migrateOnly = false;
  bool retentionOnly = false;
  std::string explainFile;
  int runs = 30;
  // Each valued option consumes the next argument; atol and atoi give 0 for text that is not a
  // number.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) fail("missing value after " + word);
      return std::string(argv[++i]);
    };
    if (word == "--schools") size.schools = std::atol(next().c_str());
    else if (word == "--records") size.records = std::atol(next().c_str());
    else if (word == "--months") size.months = std::atoi(next().c_str());
    else if (word == "--runs") runs = std::atoi(next().c_str());
    else if (word == "--migrate-only") migrateOnly = true;
    else if (word == "--retention-only") retentionOnly = true;
    else if (word == "--explain") explainFile = next();
    else fail("unknown option " + word);
  }
  std::string why;
  if (!netcheck::testing::PostgresServer::available(&why)) fail(why);
  netcheck::testing::PostgresServer server(netcheck::testing::PostgresServer::Options{.durable = true});
  if (!server.running()) fail(server.error());
  // The settings the figures assume (see the README's deployment notes).
  for (const char* setting :
       {"shared_buffers = '2GB'", "work_mem = '16MB'", "maintenance_work_mem = '1GB'",
        "max_wal_size = '8GB'", "checkpoint_timeout = '15min'", "effective_cache_size = '8GB'",
        "random_page_cost = 1.1"}) {
    // ALTER SYSTEM only writes the configuration, and shared_buffers takes effect only on a server
    // restart, hence the stop and restart below.
    if (!server.sql(std::string("ALTER SYSTEM SET ") + setting)) fail(server.error());
  }
  server.stop();
  if (!server.restart()) fail(server.error());
  std::printf("PostgreSQL in %s; %ld schools, %ld records over %d months\n",
              server.directory().c_str(), size.schools, size.records, size.months);
  // One clock reading for the whole run, so fill, overview and retention agree on today.
  const std::int64_t now = std::time(nullptr);
  {
    // Opened and closed before the fill, which expects the store's tables, its partition function
    // and the schools_totals trigger.
    auto store = netcheck::server::openStore(server.url(), {}, why);
    if (!store) fail(why);
  }
  auto start = Clock::now();
  fill(server.url(), size, now);
  {
    // The totals, whose trigger the fill held off, counted once.
    auto store = netcheck::server::openStore(server.url(), {}, why);
    // recountTotals rebuilds what the schools_totals trigger would have kept during the fill.
    if (!store || !store->recountTotals()) fail("the totals were not counted: " + why);
  }
  std::printf("  fill in all: %.1f s\n", secondsSince(start));
  Connection c(server.url());
  std::printf("  %s\n", sizes(c).c_str());
  std::printf("  one record: %s\n",
              c.run("SELECT 'row ' || avg(pg_column_size(r.*))::int || ' bytes stored, texts ' ||"
                    " avg(octet_length(interfaces_info) + octet_length(routes))::int ||"
                    " ' bytes, stored as ' || avg(pg_column_size(interfaces_info) +"
                    " pg_column_size(routes))::int || ' (' || sum(CASE WHEN"
                    " pg_column_size(routes) < octet_length(routes) THEN 1 ELSE 0 END) * 100 /"
                    " count(*) || '% compressed)' FROM (SELECT * FROM records LIMIT 10000) r")
                  .c_str());

  // --migrate-only takes the filled database back to the previous schema and times only the next
  // openStore, which runs the months step; nothing after it runs.
  if (migrateOnly) {
    start = Clock::now();
    c.run(netcheck::testing::kBeforeMonthPartitions);
    std::printf("  back to the previous schema: %.1f s\n", secondsSince(start));
    start = Clock::now();
    auto store = netcheck::server::openStore(server.url(), {}, why);
    if (!store) fail(why);
    std::printf("  migration (the months step) at %ld records: %.1f s\n", size.records,
                secondsSince(start));
    return 0;
  }

  auto store = netcheck::server::openStore(server.url(), {}, why);
  if (!store) fail(why);
  if (!explainFile.empty()) {
    std::ofstream out(explainFile);
    if (!netcheck::server::explainOverview(server.url(), 100, out, why)) fail(why);
    std::printf("  plans written to %s\n", explainFile.c_str());
  }
  // --retention-only goes straight to retention.
  if (!retentionOnly) overview(*store, server.url(), now, runs);

  // Retention: the oldest month goes whole.
  std::int64_t oldest = std::atoll(c.run("SELECT min(received_at) FROM records").c_str());
  std::time_t t = static_cast<std::time_t>(oldest);
  std::tm parts{};
  gmtime_r(&t, &parts);
  parts.tm_mday = 1;
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  // The first of the month after the oldest record, 00:00 UTC; everything before it is the oldest
  // month. For example, an oldest record in March gives April 1, and December rolls over to
  // January through timegm.
  parts.tm_mon += 1;
  std::int64_t cutoff = timegm(&parts);
  std::int64_t inMonth = std::atoll(
      c.run("SELECT count(*) FROM records WHERE received_at < " + std::to_string(cutoff)).c_str());
  // A client storing a record after another meanwhile: the writer's
  // longest wait while retention runs.
  std::atomic<bool> retaining{true};
  double longestMs = 0;
  long stored = 0;
  // Stores one record at a time, waiting for each callback, until retention ends; the slowest
  // round trip is the writer's worst stall.
  std::thread client([&] {
    for (int n = 0; retaining.load(); ++n) {
      auto sent = Clock::now();
      // The promise is shared with the callback, so it lives until the callback sets it on
      // whichever thread runs it.
      auto answer = std::make_shared<std::promise<bool>>();
      std::future<bool> done = answer->get_future();
      netcheck::server::RecordToStore record = netcheck::testing::sampleRecord(n);
      store->storeRecord(std::move(record), [answer](std::optional<std::int64_t> id) {
        answer->set_value(id.has_value());
      });
      if (done.get()) ++stored;
      longestMs = std::max(longestMs, secondsSince(sent) * 1000);
    }
  });
  start = Clock::now();
  // Only the delete is timed, while the client keeps storing throughout.
  std::int64_t deleted = store->deleteRecordsBefore(cutoff);
  double took = secondsSince(start);
  // The flag is read between stores, so the client's last store can finish after `took`.
  retaining = false;
  client.join();
  std::printf("  retention: the oldest month (%lld records) in %.1f s, %lld deleted;"
              " meanwhile %ld records stored one after another, the longest wait %.1f ms\n",
              static_cast<long long>(inMonth), took, static_cast<long long>(deleted), stored,
              longestMs);
  std::printf("  %s\n", sizes(c).c_str());
  return 0;
}
