#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "postgres_server.h"
#include "previous_schema.h"
#include "sample_records.h"
#include "store/migrations/migrations.h"
#include "store/record_store.h"
#include "store/school_queries.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

using server::RecordStore;

// Records kept by UTC month on PostgreSQL: where a record lands, what
// retention takes, and the step that brings an existing database there.
class PostgresMonthsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PostgresServer::available(&why)) GTEST_SKIP() << why;
    server_ = std::make_unique<PostgresServer>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  std::unique_ptr<RecordStore> open() {
    std::string why;
    std::unique_ptr<RecordStore> store = server::openStore(server_->url(), {}, why);
    EXPECT_NE(store, nullptr) << why;
    return store;
  }

  // The rows of one SQL text, one per line.
  std::string query(const std::string& sql) {
    std::string rows;
    EXPECT_TRUE(server_->sql(sql, &rows)) << server_->error();
    return rows;
  }

  // A copy of stored record `id` received at `instant`, inserted as the
  // writer inserts; the partition it went to.
  std::string insertCopy(std::int64_t id, std::int64_t instant) {
    return query(
        "INSERT INTO records (received_at, peer_ip, school, local_ip, public_ip, configured_dns,"
        " interfaces_info, routes, outbound_if, c4_result, school_id, school_key, dns_carriers,"
        " public_carrier, verdict, ip_mismatch, probe_dns) SELECT " +
        std::to_string(instant) +
        ", peer_ip, school, local_ip, public_ip, configured_dns, interfaces_info, routes,"
        " outbound_if, c4_result, school_id, school_key, dns_carriers, public_carrier, verdict,"
        " ip_mismatch, probe_dns FROM records WHERE id = " +
        std::to_string(id) + " RETURNING tableoid::regclass");
  }

  // Each school's summary against its records: the school, its record
  // count and its counts by verdict, as both say, one line per school.
  void expectSummariesMatchRecords() {
    EXPECT_EQ(query("SELECT school_key, records, verdict_match, verdict_fake_ip FROM schools"
                    " ORDER BY school_key"),
              query("SELECT school_key, count(*), count(*) FILTER (WHERE verdict = 'match'),"
                    " count(*) FILTER (WHERE verdict = 'fake_ip') FROM records"
                    " GROUP BY school_key ORDER BY school_key"));
    server::SchoolQuery counted;
    counted.search = "";
    std::optional<server::SchoolTotals> kept = store_->schoolTotals({});
    std::optional<server::SchoolTotals> all = store_->schoolTotals(counted);
    ASSERT_TRUE(kept && all);
    EXPECT_EQ(kept->schools, all->schools);
    EXPECT_EQ(kept->records, all->records);
    EXPECT_EQ(kept->verdictsByMainCarrier, all->verdictsByMainCarrier);
  }

  std::unique_ptr<PostgresServer> server_;
  std::unique_ptr<RecordStore> store_;
};

// The month of an instant is its UTC month, whatever the session's time
// zone: the last second of a month and the first of the next go to two
// partitions.
TEST_F(PostgresMonthsTest, ARecordAtAMonthsEdgeIsInItsUtcMonth) {
  store_ = open();
  ASSERT_NE(store_, nullptr);
  std::optional<std::int64_t> id = storeAndWait(*store_, smallRecord("甲校", "match", "电信", {}));
  ASSERT_TRUE(id);
  struct Case {
    std::int64_t instant;
    const char* partition;
  };
  const Case cases[] = {
      {1769903999, "records_2026_01"},  // 2026-01-31T23:59:59Z
      {1769904000, "records_2026_02"},  // 2026-02-01T00:00:00Z
      {1709251199, "records_2024_02"},  // 2024-02-29T23:59:59Z, a leap day
      {1709251200, "records_2024_03"}, {1798761599, "records_2026_12"},  // the year's last second
      {1798761600, "records_2027_01"},
  };
  for (const Case& c : cases) {
    // Made in a session eight hours east of UTC, where the instant's local
    // month is another one for half of the cases.
    EXPECT_EQ(query("SET TimeZone = 'Asia/Shanghai'; SELECT records_month_partition(" +
                    std::to_string(c.instant) + ")"),
              std::string(c.partition) + "\n");
  }
  for (const Case& c : cases) {
    EXPECT_EQ(insertCopy(*id, c.instant), std::string(c.partition) + "\n") << c.instant;
  }
  EXPECT_EQ(query("SELECT count(*) FROM records_default"), "0\n");
}

// A record for a month that has no partition (here: this month's was
// dropped by hand) is stored and read back, from the default partition;
// when the month is made, the record moves into it.
TEST_F(PostgresMonthsTest, ARecordForAMonthWithoutAPartitionIsStored) {
  store_ = open();
  ASSERT_NE(store_, nullptr);
  std::string month = query("SELECT 'records_' || to_char(now() AT TIME ZONE 'UTC', 'YYYY_MM')");
  month.pop_back();
  ASSERT_TRUE(
      server_->sql("ALTER TABLE records DETACH PARTITION " + month + "; DROP TABLE " + month))
      << server_->error();

  std::optional<std::int64_t> id =
      storeAndWait(*store_, smallRecord("乙校", "fake_ip", "移动", {}));
  ASSERT_TRUE(id) << "refused for want of a partition";
  EXPECT_EQ(query("SELECT tableoid::regclass FROM records WHERE id = " + std::to_string(*id)),
            "records_default\n");
  std::optional<server::StoredRecord> read = store_->record(*id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data.School, "乙校");

  // A server starting makes the months ahead, this one too.
  store_.reset();
  store_ = open();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(query("SELECT tableoid::regclass FROM records WHERE id = " + std::to_string(*id)),
            month + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM records_default"), "0\n");
  read = store_->record(*id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data.School, "乙校");
  expectSummariesMatchRecords();
}

// Retention with a cutoff inside August 2026: May to July are dropped as
// whole months (June never had a partition, so its records wait in the
// default partition and go one by one), August loses its records before
// the cutoff and keeps the rest, and each school's summary and the totals
// lose exactly what went. Finished notifications older than the cutoff go;
// one still waiting stays.
TEST_F(PostgresMonthsTest, RetentionDropsExactlyTheExpiredMonths) {
  store_ = open();
  ASSERT_NE(store_, nullptr);
  const char* verdicts[] = {"match", "fake_ip", "match", "cross_carrier"};
  const char* carriers[] = {"电信", "移动", "联通"};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 24; ++i) {
    std::optional<std::int64_t> id =
        storeAndWait(*store_, smallRecord("校" + std::to_string(i % 7), verdicts[i % 4],
                                          carriers[i % 3], {carriers[(i + 1) % 3]}));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Moved to their months: the i-th record to instants[i % 6].
  const std::int64_t instants[] = {
      1778371200,  // 2026-05-10
      1781481600,  // 2026-06-15 (no partition)
      1785542399,  // 2026-07-31T23:59:59Z
      1785542400,  // 2026-08-01, before the cutoff
      1787184000,  // 2026-08-20, after it
      0,           // now: stays where it is
  };
  query(
      "SELECT records_month_partition(1778371200), records_month_partition(1785542399),"
      " records_month_partition(1787184000)");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (instants[i % 6] == 0) continue;
    query("UPDATE records SET received_at = " + std::to_string(instants[i % 6]) +
          " WHERE id = " + std::to_string(ids[i]));
  }
  EXPECT_EQ(query("SELECT count(*) FROM records_default"), "4\n");
  const std::int64_t cutoff = 1786320000;  // 2026-08-10
  query(
      "INSERT INTO notifications (created_at, school_id, school, old_verdict, new_verdict,"
      " target_id, target, payload, state, due_at) VALUES"
      " (1778371200, 1, 'a', 'match', 'fake_ip', 't', 't', '', 'sent', 0),"
      " (1778371200, 1, 'b', 'match', 'fake_ip', 't', 't', '', 'waiting', 0),"
      " (1787184000, 1, 'c', 'match', 'fake_ip', 't', 't', '', 'failed', 0)");
  std::string kept = query("SELECT id FROM records WHERE received_at >= " + std::to_string(cutoff) +
                           " ORDER BY id");

  EXPECT_EQ(store_->deleteRecordsBefore(cutoff), 16);
  EXPECT_EQ(query("SELECT id FROM records ORDER BY id"), kept);
  std::string month = query("SELECT 'records_' || to_char(now() AT TIME ZONE 'UTC', 'YYYY_MM')");
  std::string partitions = query(
      "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
      " WHERE i.inhparent = 'records'::regclass ORDER BY c.relname");
  EXPECT_EQ(partitions.find("records_2026_05"), std::string::npos) << partitions;
  EXPECT_EQ(partitions.find("records_2026_07"), std::string::npos) << partitions;
  EXPECT_NE(partitions.find("records_2026_08"), std::string::npos) << partitions;
  EXPECT_NE(partitions.find(month), std::string::npos) << partitions;
  EXPECT_EQ(query("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'retired_%'"), "0\n");
  EXPECT_EQ(query("SELECT count(*) FROM retiring_months"), "0\n");
  EXPECT_EQ(query("SELECT school FROM notifications ORDER BY school"), "b\nc\n");
  expectSummariesMatchRecords();

  // Nothing more to take at the same cutoff.
  EXPECT_EQ(store_->deleteRecordsBefore(cutoff), 0);
  expectSummariesMatchRecords();
}

// A month to drop whose lock cannot be had (a long report reads the
// records) is left for the next round: retention gives up after a short
// wait, the writer stores records meanwhile instead of queuing behind it,
// and the next round, with the reader gone, drops the month.
TEST_F(PostgresMonthsTest, AMonthBusyWithAReaderDoesNotHoldTheWriter) {
  store_ = open();
  ASSERT_NE(store_, nullptr);
  std::optional<std::int64_t> id = storeAndWait(*store_, smallRecord("丙校", "match", "电信", {}));
  ASSERT_TRUE(id);
  query("SELECT records_month_partition(1778371200); UPDATE records SET received_at = 1778371200");

  PGconn* reader = PQconnectdb(server_->url().c_str());
  ASSERT_EQ(PQstatus(reader), CONNECTION_OK) << PQerrorMessage(reader);
  PQclear(PQexec(reader, "BEGIN"));
  PGresult* read = PQexec(reader, "SELECT count(*) FROM records");
  EXPECT_EQ(PQresultStatus(read), PGRES_TUPLES_OK) << PQerrorMessage(reader);
  PQclear(read);

  std::future<std::int64_t> retention =
      std::async(std::launch::async, [&] { return store_->deleteRecordsBefore(1786320000); });
  // Wait until retention waits for its lock, then store while it does.
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    waiting = query(
                  "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                  " AND query LIKE '%DETACH%'") == "1\n";
    if (!waiting && retention.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
      break;
  }
  auto sent = std::chrono::steady_clock::now();
  std::optional<std::int64_t> during =
      storeAndWait(*store_, smallRecord("丁校", "fake_ip", "移动", {}));
  EXPECT_TRUE(during);
  // Loosely: retention's wait is a second; a statement's timeout, which
  // would end a wait without one, is fifteen.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10))
      << "the writer waited behind retention";
  EXPECT_EQ(retention.get(), 0);
  EXPECT_EQ(query("SELECT count(*) FROM records_2026_05"), "1\n");
  PQclear(PQexec(reader, "COMMIT"));
  PQfinish(reader);

  EXPECT_EQ(store_->deleteRecordsBefore(1786320000), 1);
  EXPECT_EQ(query("SELECT school FROM records"), "丁校\n");
  expectSummariesMatchRecords();
}

// Everything the overview shows, as text: each order, each filter, a page
// after the first, the totals, the records' pages and a school's history.
std::string overview(RecordStore& store) {
  std::ostringstream out;
  std::vector<server::SchoolQuery> queries;
  for (server::SchoolOrder order : server::kSchoolOrders) {
    for (int filter = 0; filter < 5; ++filter) {
      server::SchoolQuery q;
      q.order = order;
      q.limit = 3;
      if (filter == 1) q.verdict = "fake_ip";
      if (filter == 2) q.carrier = "移动";
      if (filter == 3) q.search = "校1";
      if (filter == 4) q.latestVerdict = "match";
      queries.push_back(q);
      q.offset = 3;
      queries.push_back(q);
    }
  }
  for (const server::SchoolQuery& q : queries) {
    out << "page";
    for (const server::SchoolSummary& s : store.schools(q)) {
      out << " " << s.id << "/" << s.school << "/" << s.records << "/" << s.lastSeen << "/"
          << s.state.latestVerdict;
      for (const auto* counts :
           {&s.verdicts, &s.publicCarriers, &s.dnsCarriers, &s.state.recentVerdicts}) {
        for (const auto& [label, n] : *counts) out << "," << label << "=" << n;
      }
    }
    std::optional<server::SchoolTotals> totals = store.schoolTotals(q);
    out << "\ntotals " << (totals ? totals->schools : -1) << " " << (totals ? totals->records : -1);
    if (totals) {
      for (const auto& [carrier, verdicts] : totals->verdictsByMainCarrier) {
        for (const auto& [verdict, n] : verdicts) out << " " << carrier << verdict << "=" << n;
      }
    }
    out << "\n";
  }
  server::RecordQuery byVerdict;
  byVerdict.verdict = "match";
  byVerdict.limit = 4;
  for (const server::RecordQuery& q : {server::RecordQuery{}, byVerdict}) {
    for (const server::StoredRecord& r : store.records(q)) {
      out << "record " << r.id << " " << r.receivedAt << " " << r.data.School << " "
          << r.derived.verdict << "\n";
    }
  }
  for (const server::StoredRecord& r : allRecords(store)) out << "after " << r.id << "\n";
  std::optional<std::vector<server::HistoryRecord>> history = store.schoolHistory(1, 0, 100);
  EXPECT_TRUE(history);
  if (history) {
    for (const server::HistoryRecord& h : *history) {
      out << "history " << h.receivedAt << " " << h.verdict << " " << h.probeDNS << "\n";
    }
  }
  return out.str();
}

// The same records, some of them months old, in a database of this
// build's schema and in one taken back to the previous build's and
// migrated again: every answer of the overview and the records' pages is
// the same, the records are in their months, and a new record takes an
// id after the old ones.
TEST_F(PostgresMonthsTest, TheOverviewAnswersAlikeBeforeAndAfterTheMonthsStep) {
  store_ = open();
  ASSERT_NE(store_, nullptr);
  const char* verdicts[] = {"match", "fake_ip", "unknown", "cross_carrier", "probe_failed"};
  const char* carriers[] = {"电信", "移动", "联通", "教育网"};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) {
    std::optional<std::int64_t> id =
        storeAndWait(*store_, smallRecord("校" + std::to_string(i % 9), verdicts[i % 5],
                                          carriers[i % 4], {carriers[(i + 2) % 4]}));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  for (std::size_t i = 0; i < ids.size(); i += 3) {
    query("UPDATE records SET received_at = received_at - " + std::to_string(86400 * 40 * (i % 4)) +
          " WHERE id = " + std::to_string(ids[i]));
  }
  const std::string answers = overview(*store_);
  store_.reset();

  ASSERT_TRUE(server_->sql(kBeforeMonthPartitions)) << server_->error();
  EXPECT_EQ(query("SELECT relkind FROM pg_class WHERE relname = 'records'"), "r\n");
  store_ = open();
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(query("SELECT relkind FROM pg_class WHERE relname = 'records'"), "p\n");
  EXPECT_EQ(query("SELECT max(version) FROM schema_version"),
            std::to_string(server::postgresMigrations().size()) + "\n");
  EXPECT_EQ(overview(*store_), answers);
  EXPECT_EQ(query("SELECT count(*) FROM records_default"), "0\n");
  EXPECT_EQ(query("SELECT count(*) FROM records WHERE tableoid::regclass::text <> 'records_' ||"
                  " to_char(to_timestamp(received_at) AT TIME ZONE 'UTC', 'YYYY_MM')"),
            "0\n");
  std::optional<std::int64_t> next = storeAndWait(*store_, smallRecord("校1", "match", "电信", {}));
  ASSERT_TRUE(next);
  EXPECT_GT(*next, ids.back());
  expectSummariesMatchRecords();
}

}  // namespace
}  // namespace netcheck::testing
