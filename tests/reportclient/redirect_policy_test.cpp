/*
 * Unit checks for the redirect helpers. redirectKindFor maps 301–303 to re-requesting as GET, 307
 * and 308 to keeping the method, and every other tested status to final. isHttpsURL accepts only
 * the https scheme, in any case, followed by "://".
 */
#include "reportclient/redirect_policy.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(RedirectPolicyTest, FollowsOnlyTheFiveRedirectStatuses) {
  EXPECT_EQ(redirectKindFor(301), RedirectKind::kAsGet);
  EXPECT_EQ(redirectKindFor(302), RedirectKind::kAsGet);
  EXPECT_EQ(redirectKindFor(303), RedirectKind::kAsGet);
  EXPECT_EQ(redirectKindFor(307), RedirectKind::kSameMethod);
  EXPECT_EQ(redirectKindFor(308), RedirectKind::kSameMethod);
  // 300, 304 and 305 are 3xx statuses, yet they count as final and are not followed.
  for (int status : {200, 204, 300, 304, 305, 306, 309, 399, 400, 500}) {
    EXPECT_EQ(redirectKindFor(status), RedirectKind::kFinal) << status;
  }
}

TEST(RedirectPolicyTest, OnlyHttpsURLsAreSafeTargets) {
  EXPECT_TRUE(isHttpsURL("https://report.netcheck.example/api/ip"));
  EXPECT_TRUE(isHttpsURL("HTTPS://127.0.0.1:443/"));
  EXPECT_FALSE(isHttpsURL("http://report.netcheck.example/api/ip"));
  EXPECT_FALSE(isHttpsURL("ftp://x/"));
  EXPECT_FALSE(isHttpsURL("https:/x"));
  EXPECT_FALSE(isHttpsURL(""));
}

}  // namespace
}  // namespace netcheck
