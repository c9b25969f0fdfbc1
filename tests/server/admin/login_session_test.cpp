// Login, sessions, logout, CSRF and the per-address slow-down, through the
// handler against a real SQLite store.
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <iterator>

#include "admin/login_throttle.h"
#include "admin_fixture.h"
#include "common/ip_address.h"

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

TEST_F(LoginTest, CookiesAreHttpOnlyStrictAndSecureOverHttpsWithHstsThen) {
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "over https" : "plain http");
    overHttps_ = secure;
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
    for (const auto& value : headerValues(form, "Set-Cookie")) {
      EXPECT_EQ(value.find("; Secure") != std::string::npos, secure) << value;
    }
    // Every admin answer over HTTPS carries HSTS for a year; plain HTTP none.
    for (const HttpResponse* response : {&form, &answer}) {
      EXPECT_EQ(headerValues(*response, "Strict-Transport-Security"),
                secure ? std::vector<std::string>{"max-age=31536000"} : std::vector<std::string>{});
    }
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

// A login post with a fresh form's token, from `client`.
HttpRequest loginPost(AdminFixture& fixture, const HttpResponse& form, const std::string& password,
                      const std::string& client) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/admin/login";
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Cookie", cookiePair(form, "netcheck_login"));
  request.body = "user=admin&password=" + formEncode(password) + "&csrf=" + csrfField(form.body);
  request.peer = request.client = *parseIP(client);
  request.overHttps = true;
  (void)fixture;
  return request;
}

TEST_F(LoginTest, ABurstFromOneAddressIsCutAtTheLockoutBeforeItsHashes) {
  server::AdminSettings settings;
  settings.loginThreads = 1;  // the five guesses take five hashes' time
  useSettings(settings);
  HttpResponse form = get("/admin/login");
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> guessed;
  constexpr int kGuesses = server::LoginThrottle::kFailuresBeforeLock;
  for (int i = 0; i < kGuesses; ++i) {
    handler_(loginPost(*this, form, "guess", "192.0.2.77"), [&](HttpResponse response) {
      std::lock_guard lock(mutex);
      guessed.push_back(response.status);
      done.notify_all();
    });
  }
  // The sixth, with the right password, arrives while the guesses are still
  // being checked: they have counted already, so it is refused at once,
  // inside the handler's own call.
  std::optional<HttpResponse> right;
  std::size_t guessesEnded = 0;
  handler_(loginPost(*this, form, kPassword, "192.0.2.77"), [&](HttpResponse response) {
    std::lock_guard lock(mutex);
    guessesEnded = guessed.size();
    right = std::move(response);
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  bool atOnce = right.has_value();
  done.wait_for(lock, std::chrono::seconds(30),
                [&] { return right && guessed.size() == kGuesses; });
  EXPECT_TRUE(atOnce);
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(right->status, 429) << right->body;
  EXPECT_TRUE(cookiePair(*right, "netcheck_session").empty());
  EXPECT_LT(guessesEnded, static_cast<std::size_t>(kGuesses));
  ASSERT_EQ(guessed.size(), static_cast<std::size_t>(kGuesses));
  // The guesses end wrong, or locked out when the lock came before their end.
  for (int status : guessed) EXPECT_TRUE(status == 403 || status == 429) << status;
}

TEST_F(LoginTest, AFullLoginQueueIsRefusedAtOnceWith503) {
  server::AdminSettings settings;
  settings.loginThreads = 1;
  settings.loginQueuePerThread = 1;  // one checked, one waiting
  useSettings(settings);
  HttpResponse form = get("/admin/login");
  constexpr int kLogins = 8;
  std::mutex mutex;
  std::vector<HttpResponse> later;
  std::condition_variable done;
  int immediate503 = 0;
  for (int i = 0; i < kLogins; ++i) {
    HttpRequest request = loginPost(*this, form, "guess", "198.51.100." + std::to_string(10 + i));
    handler_(request, [&](HttpResponse response) {
      std::lock_guard lock(mutex);
      if (response.status == 503) {
        ++immediate503;
        EXPECT_EQ(headerValue(response, "Retry-After").value_or(""), "5");
        EXPECT_NE(response.body.find("登录请求过多"), std::string::npos) << response.body;
        return;
      }
      later.push_back(std::move(response));
      done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // Those refused were answered inside the handler's own call, before any
  // hash could have ended.
  int refusedAtOnce = immediate503;
  done.wait_for(lock, std::chrono::seconds(30), [&] { return later.size() + immediate503 >= kLogins; });
  // Two reach a hash (one checked, one queued), a few more if a check ended
  // while the posts were still being made on a loaded machine.
  EXPECT_GE(refusedAtOnce, kLogins - 4);
  EXPECT_EQ(immediate503, refusedAtOnce);
  EXPECT_EQ(later.size() + immediate503, static_cast<std::size_t>(kLogins));
  for (const auto& response : later) EXPECT_EQ(response.status, 403);
}

TEST(LoginThrottleTest, LockGrowsWithEachAttemptUpToTheCeiling) {
  using server::LoginThrottle;
  LoginThrottle throttle;
  const IPAddress address = *parseIP("192.0.2.9");
  std::int64_t now = 1000000;
  struct Step {
    int attemptsSoFar;
    std::int64_t locked;
  };
  // Attempts are made when the previous lock has just run out.
  const Step steps[] = {{1, 0}, {4, 0}, {5, 30}, {6, 60}, {7, 120}, {10, 900}, {20, 900}};
  int attempts = 0;
  for (const auto& step : steps) {
    while (attempts < step.attemptsSoFar) {
      now += throttle.secondsLocked(address, now) + 1;
      ASSERT_EQ(throttle.admit(address, now), 0);
      ++attempts;
    }
    EXPECT_EQ(throttle.secondsLocked(address, now), step.locked) << step.attemptsSoFar;
  }
  // While locked, an attempt is refused with the wait and does not count.
  EXPECT_EQ(throttle.admit(address, now), 900);
  EXPECT_EQ(throttle.admit(address, now + 899), 1);
  // Success forgets the address; so does an hour without attempts.
  throttle.recordSuccess(address);
  EXPECT_EQ(throttle.secondsLocked(address, now), 0);
  for (int i = 0; i < LoginThrottle::kFailuresBeforeLock; ++i) throttle.admit(address, now);
  EXPECT_EQ(throttle.secondsLocked(address, now), 30);
  now += LoginThrottle::kForgetSeconds + 31;
  EXPECT_EQ(throttle.admit(address, now), 0);
  EXPECT_EQ(throttle.secondsLocked(address, now), 0);
  // An IPv6 client is one /64: another address inside it is the same client.
  const IPAddress v6 = *parseIP("2001:db8:5:6::1");
  for (int i = 0; i < LoginThrottle::kFailuresBeforeLock; ++i) {
    throttle.admit(*parseIP(("2001:db8:5:6::" + std::to_string(100 + i)).c_str()), now);
  }
  EXPECT_EQ(throttle.secondsLocked(v6, now), 30);
  EXPECT_EQ(throttle.secondsLocked(*parseIP("2001:db8:5:7::1"), now), 0);
}

// Memory read from /proc: the resident set, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(LoginThrottleTest, AMillionAddressesStayWithinTheTablesSize) {
  constexpr std::size_t kTableSize = 10000;
  server::LoginThrottle throttle(kTableSize);
  std::size_t before = residentBytes();
  std::int64_t now = 1000000;
  for (std::uint32_t i = 0; i < 1'000'000; ++i) {
    IPAddress client = (i % 2 == 0)
                           ? IPAddress::v4({10, static_cast<std::uint8_t>(i >> 16),
                                            static_cast<std::uint8_t>(i >> 8),
                                            static_cast<std::uint8_t>(i)})
                           : *parseIP("2001:db8::1");
    if (i % 2 == 1) {
      client.bytes[4] = static_cast<std::uint8_t>(i >> 16);
      client.bytes[5] = static_cast<std::uint8_t>(i >> 8);
      client.bytes[6] = static_cast<std::uint8_t>(i);
    }
    throttle.admit(client, now);
  }
  std::size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_EQ(throttle.size(), kTableSize);
  // The table is allocated whole when made; a million clients add nothing
  // to speak of (the old table grew by about 128 bytes a client).
  EXPECT_LT(grown, std::size_t{4} << 20) << grown;
}

}  // namespace
}  // namespace netcheck::testing
