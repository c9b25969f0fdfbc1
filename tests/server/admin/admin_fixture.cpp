/*
 * Each admin test gets a fresh SQLite store in its own temporary directory, one administrator
 * password and an admin handler built over that store, and all three are torn down in reverse
 * order. Requests go through call, which waits for the handler's single reply, possibly sent from
 * another thread, and drains a body made in pieces into one string. get and postForm fill in a
 * fixed client address and the fixture's HTTPS flag. login follows the real form flow, carrying
 * the login cookie and the csrf field from the GET page into the POST. The free helpers read
 * headers case-insensitively, pick out cookie pairs and the csrf field, and form-encode values.
 */
#include "admin_fixture.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <future>
#include <regex>

#include "admin/credentials.h"
#include "common/ip_address.h"

namespace netcheck::testing {
namespace {

// Counts fixtures set up in this process; joined with the process id, it gives every SetUp a
// directory name of its own, even when test processes run side by side.
std::atomic<int> fixtureCount{0};

// Parses a literal address for a test request; a bad literal fails the test but still returns a
// default address so the caller can go on.
IPAddress addressOf(const std::string& text) {
  auto address = parseIP(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IPAddress{});
}

// ASCII case-insensitive equality for header names; bytes go through unsigned char because
// std::tolower on a negative char value is undefined.
bool sameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void AdminFixture::SetUp() {
  ASSERT_TRUE(server::initCredentials());
  dir_ = std::filesystem::temp_directory_path() /
         ("netcheck-admin-" + std::to_string(getpid()) + "-" + std::to_string(++fixtureCount));
  // Clears anything left at this path so the store starts empty even if an earlier run used the
  // same pid and counter.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::string why;
  // openStore reports failure by returning null and filling why, which the assertion prints.
  store_ = server::openStore("sqlite:" + (dir_ / "records.db").string(), why);
  ASSERT_NE(store_, nullptr) << why;
  auto hash = server::hashPassword(kPassword);
  ASSERT_TRUE(hash.has_value());
  // This is the administrator that login() uses by default.
  ASSERT_TRUE(store_->setAdminPassword("admin", *hash));
  // Builds the initial handler with default settings; tests that need other settings call
  // useSettings again.
  useSettings({});
}

void AdminFixture::TearDown() {
  // The handler is dropped first because it was built over the store; the store is then closed and
  // freed before its directory is deleted.
  handler_ = nullptr;
  if (store_) store_->close();
  store_.reset();
  std::filesystem::remove_all(dir_);
}

void AdminFixture::useSettings(server::AdminSettings settings) {
  // Replaces any earlier handler; it is built from *store_, so SetUp must have opened the store
  // before this is called.
  handler_ = server::makeAdminHandler(*store_, settings);
}

HttpResponse AdminFixture::call(HttpRequest request) {
  // A login answers from the login pool, later and on another thread.
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<HttpResponse> response;
    int replies = 0;
  };
  // Shared ownership keeps the answer alive even if the reply callback runs on another thread
  // after this call has stopped waiting.
  auto state = std::make_shared<Answer>();
  handler_(request, [state](HttpResponse response) {
    std::lock_guard lock(state->mutex);
    // Counting replies, rather than only setting the optional, lets the check below catch a
    // handler that answers twice.
    ++state->replies;
    state->response = std::move(response);
    state->ready.notify_all();
  });
  std::optional<HttpResponse> answer;
  {
    std::unique_lock lock(state->mutex);
    // Waits at most thirty seconds; on a timeout replies stays 0, the check fails, and an empty
    // response is returned.
    state->ready.wait_for(lock, std::chrono::seconds(30), [&] { return state->replies > 0; });
    EXPECT_EQ(state->replies, 1) << request.method << " " << request.target;
    answer = state->response;
  }
  if (!answer) return HttpResponse{};
  // A body made in pieces is read whole here, as the transport would send it.
  for (int pieces = 0; answer->bodySource && pieces < 100000; ++pieces) {
    std::optional<std::string> piece = answer->bodySource();
    EXPECT_TRUE(piece.has_value()) << request.target;
    if (!piece || piece->empty()) answer->bodySource = nullptr;
    if (piece) answer->body += *piece;
  }
  return *answer;
}

// The client address is also used as the peer address, and overHttps_ is true unless a test clears
// it.
HttpResponse AdminFixture::get(const std::string& target, const std::string& cookie) {
  HttpRequest request;
  request.method = "GET";
  request.target = target;
  if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
  request.peer = request.client = addressOf("192.0.2.1");
  request.overHttps = overHttps_;
  return call(request);
}

// client lets a test post from a different address, while the peer address stays the same as the
// client.
HttpResponse AdminFixture::postForm(const std::string& target, const std::string& body,
                                    const std::string& cookie, const std::string& client) {
  HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
  request.body = body;
  request.peer = request.client = addressOf(client);
  request.overHttps = overHttps_;
  return call(request);
}

// The login page is fetched first because the POST must carry both its netcheck_login cookie and
// its csrf value. Success is a 303 to /admin/, and the session cookie pair is returned, or an
// empty string if none was set.
std::string AdminFixture::login(const std::string& user, const std::string& password) {
  HttpResponse form = get("/admin/login");
  std::string loginCookie = cookiePair(form, "netcheck_login");
  std::string body = "user=" + formEncode(user) + "&password=" + formEncode(password) +
                     "&csrf=" + formEncode(csrfField(form.body));
  HttpResponse answer = postForm("/admin/login", body, loginCookie);
  EXPECT_EQ(answer.status, 303) << answer.body;
  EXPECT_EQ(headerValue(answer, "Location").value_or(""), "/admin/");
  return cookiePair(answer, "netcheck_session");
}

// Fills every data field with fixed documentation addresses and copies the fields the sample
// varies into both the data and the derived values.
std::int64_t AdminFixture::addRecord(const SampleRecord& sample) {
  server::RecordToStore record;
  record.peerIP = "203.0.113.7";
  record.data.School = sample.school;
  record.data.LocalIP = "192.0.2.10";
  record.data.PublicIP = "203.0.113.7";
  record.data.ConfiguredDNS = "192.0.2.53";
  record.data.InterfacesInfo = sample.interfaces;
  record.data.Routes = "default via 192.0.2.1 dev eth0";
  record.data.OutboundIF = "eth0";
  record.data.C4Result = "218.0.0.189 (电信)";
  record.derived.schoolKey = sample.school;
  record.derived.dnsCarriers = sample.dnsCarriers;
  record.derived.publicCarrier = sample.publicCarrier;
  record.derived.verdict = sample.verdict;
  record.derived.ipMismatch = sample.ipMismatch;
  // storeRecord reports completion through a callback; the promise turns that into a wait of up to
  // ten seconds.
  std::promise<std::optional<std::int64_t>> stored;
  auto done = stored.get_future();
  store_->storeRecord(std::move(record),
                      [&stored](std::optional<std::int64_t> id) { stored.set_value(id); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto id = done.get();
  EXPECT_TRUE(id.has_value());
  // A nullopt id fails the test and yields 0.
  return id.value_or(0);
}

// Keeps header order and every match, so a repeated header such as Set-Cookie returns all its
// values.
std::vector<std::string> headerValues(const HttpResponse& response, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : response.headers) {
    if (sameNoCase(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string> headerValue(const HttpResponse& response, const std::string& name) {
  auto values = headerValues(response, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::string cookiePair(const HttpResponse& response, const std::string& cookieName) {
  for (const auto& value : headerValues(response, "Set-Cookie")) {
    // rfind at position 0 is a prefix test, and the trailing = stops a longer cookie name that
    // merely starts with cookieName from matching. The pair is cut at the first ; so attributes
    // are dropped, and the first matching header wins.
    if (value.rfind(cookieName + "=", 0) == 0) return value.substr(0, value.find(';'));
  }
  return "";
}

std::string csrfField(const std::string& html) {
  std::smatch match;
  // Matches only name="csrf" followed directly by value=; attributes in another order do not match
  // and give an empty string.
  static const std::regex field(R"re(name="csrf" value="([^"]*)")re");
  if (!std::regex_search(html, match, field)) return "";
  return match[1];
}

// Letters, digits, -, _ and . pass through, a space becomes +, and every other byte is
// percent-encoded in upper-case hex. A comma becomes %2C, and each byte of a multi-byte UTF-8
// character is encoded on its own.
std::string formEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low: the byte 0x2C gives '2' and then 'C'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace netcheck::testing
