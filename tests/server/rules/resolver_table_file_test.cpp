/*
 * Loads the resolver table from the example file the build names in NETCHECK_RESOLVERS_EXAMPLE and
 * checks that a known public resolver is in it. It also checks that a missing file gives an error
 * string made of the path and the system's error text.
 */
#include "rules/resolver_table.h"

#include <gtest/gtest.h>

namespace netcheck::testing {
namespace {

using server::ResolverTable;

TEST(ResolverTableTest, ShippedExampleLoads) {
  auto loaded = ResolverTable::load(NETCHECK_RESOLVERS_EXAMPLE);
  ASSERT_TRUE(std::holds_alternative<ResolverTable>(loaded)) << std::get<std::string>(loaded);
  const auto& table = std::get<ResolverTable>(loaded);
  EXPECT_GT(table.size(), 5u);
  EXPECT_TRUE(table.lookup(*parseIP("114.114.114.114")).has_value());
}

TEST(ResolverTableTest, UnreadableFileSaysWhy) {
  auto loaded = ResolverTable::load("/nonexistent/resolvers.csv");
  ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
  EXPECT_EQ(std::get<std::string>(loaded), "/nonexistent/resolvers.csv: No such file or directory");
}

}  // namespace
}  // namespace netcheck::testing
