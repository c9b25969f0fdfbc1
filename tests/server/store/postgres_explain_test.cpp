#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "postgres_server.h"
#include "sample_records.h"
#include "store/postgres_store.h"
#include "store/record_store.h"
#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

// `netcheck-server explain`: every statement of the overview gets its plan
// as PostgreSQL ran it, a name with a quote in it is a value, not SQL, and a
// database of another schema is refused with a reason, untouched.
TEST(PostgresExplainTest, EveryOverviewStatementGetsItsPlan) {
  std::string why;
  if (!PostgresServer::available(&why)) GTEST_SKIP() << why;
  PostgresServer server;
  ASSERT_TRUE(server.running()) << server.error();

  std::ostringstream refused;
  EXPECT_FALSE(server::explainOverview(server.url(), 100, refused, why));
  EXPECT_NE(why.find("schema"), std::string::npos) << why;
  std::string tables;
  ASSERT_TRUE(server.sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", &tables));
  EXPECT_EQ(tables, "0\n");

  {
    std::unique_ptr<server::RecordStore> store = server::openStore(server.url(), {}, why);
    ASSERT_NE(store, nullptr) << why;
    for (const char* school : {"甲'校", "乙'; DROP TABLE records; --校", "丙校"}) {
      ASSERT_TRUE(storeAndWait(*store, smallRecord(school, "fake_ip", "移动", {"电信"})));
    }
  }
  std::ostringstream plans;
  ASSERT_TRUE(server::explainOverview(server.url(), 100, plans, why)) << why;
  std::string text = plans.str();
  for (const char* title :
       {"-- totals, no filter: kept_totals", "-- page 1, verdict fake_ip: schools_trouble",
        "-- page 500, carrier 移动: schools_name", "-- last page, state match: schools_records",
        "-- a school's history: school_history", "-- records by keyset: records_after"}) {
    EXPECT_NE(text.find(title), std::string::npos) << title << " missing in\n" << text;
  }
  EXPECT_NE(text.find("-- totals, search "), std::string::npos);
  // Each statement ran: its plan carries the execution's time.
  std::size_t statements = 0, ran = 0;
  for (std::size_t at = text.find("\n-- "); at != std::string::npos;
       at = text.find("\n-- ", at + 1))
    ++statements;
  for (std::size_t at = text.find("Execution Time"); at != std::string::npos;
       at = text.find("Execution Time", at + 1))
    ++ran;
  EXPECT_GT(statements, 60u);
  EXPECT_EQ(ran, statements + 1);
  ASSERT_TRUE(server.sql("SELECT count(*) FROM records", &tables)) << server.error();
  EXPECT_EQ(tables, "3\n");
}

}  // namespace
}  // namespace netcheck::testing
