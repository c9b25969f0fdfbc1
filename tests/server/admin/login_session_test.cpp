// Login, sessions, logout, CSRF and the per-address slow-down, through the
// handler against a real SQLite store.
#include <fstream>
#include <iterator>

#include "admin/login_throttle.h"
#include "admin_fixture.h"

namespace netcheck::testing {
namespace {

using LoginTest = AdminFixture;

struct LoginCase {
  const char* name;
  std::string user;
  std::string password;
  enum { kGoodToken, kNoCookie, kOtherToken, kNoField } csrf;
  int status;
  bool signedIn;
};

TEST_F(LoginTest, FormAnswersEachCase) {
  const LoginCase cases[] = {
      {"right password", "admin", kPassword, LoginCase::kGoodToken, 303, true},
      {"wrong password", "admin", "correct horse", LoginCase::kGoodToken, 403, false},
      {"unknown user", "nobody", kPassword, LoginCase::kGoodToken, 403, false},
      {"empty user", "", kPassword, LoginCase::kGoodToken, 403, false},
      {"empty password", "admin", "", LoginCase::kGoodToken, 403, false},
      {"no token cookie", "admin", kPassword, LoginCase::kNoCookie, 403, false},
      {"token of another form", "admin", kPassword, LoginCase::kOtherToken, 403, false},
      {"no token field", "admin", kPassword, LoginCase::kNoField, 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse form = get("/admin/login");
    ASSERT_EQ(form.status, 200);
    std::string cookie = cookiePair(form, "netcheck_login");
    std::string token = csrfField(form.body);
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(cookie, "netcheck_login=" + token);
    if (c.csrf == LoginCase::kNoCookie) cookie.clear();
    if (c.csrf == LoginCase::kOtherToken) token = csrfField(get("/admin/login").body);
    std::string body = "user=" + formEncode(c.user) + "&password=" + formEncode(c.password);
    if (c.csrf != LoginCase::kNoField) body += "&csrf=" + formEncode(token);
    // Each case from its own address, so failures do not add up.
    std::string client = "198.51.100." + std::to_string(&c - cases + 1);
    HttpResponse answer = postForm("/admin/login", body, cookie, client);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    std::string session = cookiePair(answer, "netcheck_session");
    EXPECT_EQ(!session.empty(), c.signedIn);
    if (c.signedIn) {
      EXPECT_EQ(get("/admin/", session).status, 200);
    } else {
      EXPECT_EQ(get("/admin/", session).status, 303);
      // The page says why, in Chinese, and offers a fresh form.
      EXPECT_NE(answer.body.find("class=\"error\""), std::string::npos);
      EXPECT_FALSE(csrfField(answer.body).empty());
    }
  }
}

TEST_F(LoginTest, SessionCookieIsHttpOnlyStrictAndSecureUnlessPlainHttp) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure" : "plain http");
    useSettings({secure, nullptr});
    HttpResponse form = get("/admin/login");
    std::string token = csrfField(form.body);
    HttpResponse answer =
        postForm("/admin/login", "user=admin&password=" + formEncode(kPassword) + "&csrf=" + token,
                 cookiePair(form, "netcheck_login"));
    ASSERT_EQ(answer.status, 303);
    std::string setCookie;
    for (const auto& value : headerValues(answer, "Set-Cookie")) {
      if (value.rfind("netcheck_session=", 0) == 0) setCookie = value;
    }
    EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos) << setCookie;
    EXPECT_NE(setCookie.find("; Path=/admin;"), std::string::npos) << setCookie;
    EXPECT_EQ(setCookie.find("; Secure") != std::string::npos, secure) << setCookie;
    // 32 random bytes, base64url.
    EXPECT_EQ(cookiePair(answer, "netcheck_session").size(),
              std::string("netcheck_session=").size() + 43);
  }
}

TEST_F(LoginTest, SessionValueIsNotInTheDatabaseFiles) {
  std::string session = login();
  std::string value = session.substr(session.find('=') + 1);
  ASSERT_EQ(get("/admin/", session).status, 200);
  store_->close();
  for (const char* name : {"records.db", "records.db-wal"}) {
    std::ifstream file(dir_ / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(value), std::string::npos) << name;
  }
}

TEST_F(LoginTest, PagesRedirectAndDataAnswers401WithoutSession) {
  for (const char* target : {"/admin", "/admin/", "/admin/?verdict=match", "/admin/schools/1",
                             "/admin/records/1", "/admin/no-such-page"}) {
    SCOPED_TRACE(target);
    HttpResponse answer =
        get(target, "netcheck_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(answer.status, 303);
    std::string location = headerValue(answer, "Location").value_or("");
    EXPECT_TRUE(location == "/admin/login" || location == "/admin/") << location;
  }
  for (const char* target : {"/admin/api/records", "/admin/api/schools", "/admin/export.csv"}) {
    SCOPED_TRACE(target);
    HttpResponse answer = get(target);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(headerValue(answer, "WWW-Authenticate").value_or("").rfind("Bearer", 0), 0u);
  }
}

TEST_F(LoginTest, LogoutNeedsTheSessionTokenAndEndsTheSessionOnTheServer) {
  std::string session = login();
  HttpResponse overview = get("/admin/", session);
  std::string token = csrfField(overview.body);
  ASSERT_FALSE(token.empty());

  // A forged post without the page's token changes nothing.
  EXPECT_EQ(postForm("/admin/logout", "", session).status, 403);
  EXPECT_EQ(postForm("/admin/logout", "csrf=" + token + "x", session).status, 403);
  EXPECT_EQ(get("/admin/", session).status, 200);
  // A GET cannot log out.
  EXPECT_EQ(get("/admin/logout", session).status, 405);

  HttpResponse answer = postForm("/admin/logout", "csrf=" + token, session);
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(headerValue(answer, "Location").value_or(""), "/admin/login");
  EXPECT_EQ(cookiePair(answer, "netcheck_session"), "netcheck_session=");
  // The old cookie, sent again, no longer opens anything.
  EXPECT_EQ(get("/admin/", session).status, 303);
  EXPECT_EQ(get("/admin/api/schools", session).status, 401);
}

TEST_F(LoginTest, RepeatedFailuresLockOutThatAddressOnly) {
  auto attempt = [&](const std::string& password, const std::string& client) {
    HttpResponse form = get("/admin/login");
    return postForm("/admin/login",
                    "user=admin&password=" + formEncode(password) + "&csrf=" + csrfField(form.body),
                    cookiePair(form, "netcheck_login"), client);
  };
  for (int i = 0; i < server::LoginThrottle::kFailuresBeforeLock - 1; ++i) {
    EXPECT_EQ(attempt("guess", "192.0.2.66").status, 403);
  }
  HttpResponse locked = attempt("guess", "192.0.2.66");
  EXPECT_EQ(locked.status, 429);
  int retryAfter = std::stoi(headerValue(locked, "Retry-After").value_or("0"));
  EXPECT_GE(retryAfter, 20);
  EXPECT_LE(retryAfter, 30);
  EXPECT_NE(locked.body.find("登录失败次数过多"), std::string::npos);
  // Even the right password waits now...
  HttpResponse refused = attempt(kPassword, "192.0.2.66");
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(cookiePair(refused, "netcheck_session").empty());
  // ...while another address logs in.
  EXPECT_EQ(attempt(kPassword, "2001:db8::66").status, 303);
}

TEST(LoginThrottleTest, LockGrowsWithEachFailureUpToTheCeiling) {
  using server::LoginThrottle;
  LoginThrottle throttle;
  const std::string address = "192.0.2.9";
  std::int64_t now = 1000000;
  struct Step {
    int failuresSoFar;
    std::int64_t locked;
  };
  // Failures are made when the previous lock has just run out.
  const Step steps[] = {{1, 0}, {4, 0}, {5, 30}, {6, 60}, {7, 120}, {10, 900}, {20, 900}};
  int failures = 0;
  for (const auto& step : steps) {
    while (failures < step.failuresSoFar) {
      now += throttle.secondsLocked(address, now) + 1;
      throttle.recordFailure(address, now);
      ++failures;
    }
    EXPECT_EQ(throttle.secondsLocked(address, now), step.locked) << step.failuresSoFar;
  }
  // Success forgets the address; so does an hour without failures.
  throttle.recordSuccess(address);
  EXPECT_EQ(throttle.secondsLocked(address, now), 0);
  for (int i = 0; i < LoginThrottle::kFailuresBeforeLock; ++i) throttle.recordFailure(address, now);
  EXPECT_EQ(throttle.secondsLocked(address, now), 30);
  now += LoginThrottle::kForgetSeconds + 31;
  throttle.recordFailure(address, now);
  EXPECT_EQ(throttle.secondsLocked(address, now), 0);
}

}  // namespace
}  // namespace netcheck::testing
