// The limiters' fixed-size tables: client keys (IPv4 whole, IPv6 by /64),
// least-recently-used eviction and expiry in small steps.
#include <gtest/gtest.h>

#include <vector>

#include "util/client_key.h"
#include "util/limiter_table.h"

namespace netcheck::server {
namespace {

ClientKey keyOf(const char* text) { return clientKeyOf(*parseIP(text)); }

TEST(ClientKeyTest, IPv4WholeIPv6ByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // IPv4-mapped is the IPv4 client
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8::1", "2001:db9::1", false},
      {"::1", "::2", true},
      {"::", "0.0.0.0", false},  // an IPv4 key never equals an IPv6 one
      {"::c000:201", "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyOf(c.a) == keyOf(c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(LimiterTableTest, EvictsTheLeastRecentlyUsedWhenFull) {
  LimiterTable<int> table(3);
  bool fresh = false;
  const char* clients[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  for (int i = 0; i < 3; ++i) {
    table.touch(keyOf(clients[i]), fresh) = i + 1;
    EXPECT_TRUE(fresh);
  }
  // Using .1 again makes .2 the least recently used; find() does not count as use.
  EXPECT_EQ(table.touch(keyOf("192.0.2.1"), fresh), 1);
  EXPECT_FALSE(fresh);
  EXPECT_NE(table.find(keyOf("192.0.2.2")), nullptr);
  table.touch(keyOf("192.0.2.4"), fresh) = 4;
  EXPECT_TRUE(fresh);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find(keyOf("192.0.2.2")), nullptr);
  for (const char* kept : {"192.0.2.1", "192.0.2.3", "192.0.2.4"}) {
    ASSERT_NE(table.find(keyOf(kept)), nullptr) << kept;
  }
  // A new entry starts from Value{}, not from what the evicted slot held.
  EXPECT_EQ(table.touch(keyOf("192.0.2.2"), fresh), 0);
  EXPECT_EQ(table.find(keyOf("192.0.2.3")), nullptr);
  table.erase(keyOf("192.0.2.4"));
  EXPECT_EQ(table.find(keyOf("192.0.2.4")), nullptr);
  EXPECT_EQ(table.size(), 2u);
}

TEST(LimiterTableTest, ManyClientsStayWithinCapacityAndKeepTheNewest) {
  constexpr int kCapacity = 1000;
  LimiterTable<int> table(kCapacity);
  bool fresh = false;
  for (int i = 0; i < 100000; ++i) {
    IPAddress address = IPAddress::v4({10, static_cast<std::uint8_t>(i >> 16),
                                       static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i)});
    table.touch(clientKeyOf(address), fresh) = i;
    ASSERT_TRUE(fresh) << i;
    ASSERT_LE(table.size(), static_cast<std::size_t>(kCapacity));
  }
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kCapacity));
  for (int i = 100000 - kCapacity; i < 100000; ++i) {
    IPAddress address = IPAddress::v4({10, static_cast<std::uint8_t>(i >> 16),
                                       static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i)});
    int* value = table.find(clientKeyOf(address));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, i);
  }
}

TEST(LimiterTableTest, ExpiresOnlyFromTheOldEndAndOnlyAFewAtATime) {
  LimiterTable<int> table(10);
  bool fresh = false;
  std::vector<ClientKey> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(clientKeyOf(IPAddress::v4({192, 0, 2, static_cast<std::uint8_t>(i)})));
    // Values 1, 1, 1, 0, 1, 1: an entry is over when it holds 1.
    table.touch(keys.back(), fresh) = i == 3 ? 0 : 1;
  }
  int looked = 0;
  auto over = [&](int value) {
    ++looked;
    return value == 1;
  };
  table.expireOldest(2, over);
  EXPECT_EQ(looked, 2);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.find(keys[0]), nullptr);
  EXPECT_EQ(table.find(keys[1]), nullptr);
  // It stops at the first entry that is not over, however many steps it may take.
  looked = 0;
  table.expireOldest(100, over);
  EXPECT_EQ(looked, 2);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_NE(table.find(keys[3]), nullptr);
  EXPECT_NE(table.find(keys[5]), nullptr);
}

}  // namespace
}  // namespace netcheck::server
