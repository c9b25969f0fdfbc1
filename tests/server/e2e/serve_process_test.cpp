// The built netcheck-server on loopback: its command line, TLS and its
// reload on SIGHUP, the request log, a real SQLite file, SIGTERM and kill -9.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "http_test_client.h"
#include "common/record/client_data.h"
#include "postgres_server.h"
#include "sample_client_data.h"
#include "server_process.h"
#include "store/record_store.h"
#include "tls_server/test_certificates.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;

// Runs the built server as a child process for each test and checks it only from outside: exit
// codes and stderr, replies over TLS or plain HTTP, and the rows left in the database file
// afterwards. A suite-wide set of test certificates and a per-test temporary directory feed
// serveArguments. That helper puts the certificate, key and database values at fixed indexes 1, 3
// and 5, and later tests overwrite those by index. Most tests stop the server with terminate()
// before opening the store. This constant is the plain JSON content type reused by the submission
// requests.
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

// A directory of the test's own, removed at the end.
class TempDir {
 public:
  // The pid and the tag keep the directories of concurrent runs and of different tests apart. Any
  // leftover from an earlier run with the same name is wiped first, so every test starts empty.
  explicit TempDir(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() /
              ("nc-serve-" + tag + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // Removes the whole tree, the SQLite file included, when the fixture is destroyed after the test
  // body.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    // Truncates any existing file, which is how the SIGHUP test replaces a good key with a broken
    // one.
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::filesystem::path path_;
};

// Server-side state never leaks between tests: each test gets a fresh directory and its own server
// process, while the certificates are built once for the suite.
class ServeProcessTest : public ::testing::Test {
 protected:
  // The certificates are created once per suite and shared by every test; the raw pointer is
  // deleted and cleared in TearDownTestSuite.
  static void SetUpTestSuite() { certificates_ = new tlstest::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // TLS with the test certificate, SQLite in the test's directory, the
  // carrier table, a free loopback port; then `extra`.
  std::vector<std::string> serveArguments(const std::vector<std::string>& extra = {}) {
    // A comment line and two CIDR rows with a carrier name. This is rewritten on each call, so
    // tests that start a second server get the same table.
    dir_.write("carriers.csv", "# test table\n203.0.113.0/24,电信\n218.0.0.0/16,电信\n");
    // Indexes matter: 1 is the certificate path, 3 the key path and 5 the database value, and
    // later tests replace them by position. Port 0 lets the kernel pick a free port.
    std::vector<std::string> arguments{"--tls-cert", certificates_->server().certFile,
                                       "--tls-key",  certificates_->server().keyFile,
                                       "--database", "sqlite:" + dir_.file("records.db"),
                                       "--carriers", dir_.file("carriers.csv"),
                                       "--listen",   "127.0.0.1:0"};
    // Extras come last. A second --listen adds a listener rather than replacing the first, which
    // is why the dual-stack test expects two entries in listening().
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // Uses EXPECT rather than ASSERT so a failure is recorded and a null connection is returned.
  // Callers ASSERT on the result before using it.
  std::unique_ptr<TestConnection> connect(int port, const std::string& address = "127.0.0.1",
                                          const std::string& serverName = "localhost") {
    TlsOptions options;
    options.caFile = certificates_->caFile();
    options.serverName = serverName;
    std::string why;
    auto connection = TestConnection::tls(address, port, options, &why);
    // why carries the TLS or connect error so the test output says what went wrong.
    EXPECT_TRUE(connection) << why;
    return connection;
  }

  // Opens the same SQLite file the server wrote. Tests call it only after the server has exited or
  // been killed.
  std::unique_ptr<server::RecordStore> openRecords() {
    std::string why;
    auto store = server::openStore("sqlite:" + dir_.file("records.db"), why);
    EXPECT_TRUE(store) << why;
    return store;
  }

  static tlstest::TestCertificates* certificates_;
  // Named after the running test, which gtest has already set when the fixture is constructed, so
  // each test's files live apart.
  TempDir dir_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

tlstest::TestCertificates* ServeProcessTest::certificates_ = nullptr;

TEST_F(ServeProcessTest, BadCommandLinesExitWith2AndOneLineNamingWhatIsWrong) {
  dir_.write("bad.csv", "# carriers\n203.0.113.0/24,电信\n203.0.113.1/24,电信\n");
  // A zero-byte certificate file, which must be rejected by name.
  dir_.write("empty.pem", "");
  // A port that is taken.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to loopback with port 0 lets the kernel choose a port, and listen() keeps it occupied.
  // getsockname then reads the chosen port back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  std::string takenPort = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::string db = "sqlite:" + dir_.file("never.db");
  struct Case {
    std::vector<std::string> arguments;
    std::string named;  // what the line must name
  } cases[] = {
      {{"serve", "--bogus"}, "--bogus"},
      {{"serve", "--database", db}, "--tls-cert"},
      {{"serve", "--plain-http", "--tls-cert", "x.pem", "--database", db}, "--plain-http"},
      {{"serve", "--plain-http", "--listen", "nonsense", "--database", db}, "--listen nonsense"},
      {{"serve", "--plain-http", "--listen", "::1:8443", "--database", db}, "--listen ::1:8443"},
      {{"serve", "--plain-http", "--listen", "example.org:443", "--database", db}, "example.org"},
      {{"serve", "--plain-http", "--listen", "127.0.0.1:70000", "--database", db}, "70000"},
      {{"serve", "--plain-http", "--submit-rate", "-1", "--database", db}, "--submit-rate"},
      {{"serve", "--plain-http", "--threads", "0", "--database", db}, "--threads"},
      {{"serve", "--plain-http", "--writer-batch", "0", "--database", db}, "--writer-batch"},
      {{"serve", "--plain-http", "--writer-batch", "10001", "--database", db}, "--writer-batch"},
      {{"serve", "--plain-http", "--max-record-bytes", "1k", "--database", db},
       "--max-record-bytes"},
      {{"serve", "--plain-http", "--retain-days", "x", "--database", db}, "--retain-days"},
      {{"serve", "--plain-http", "--notify-attempts", "0", "--database", db},
       "--notify-attempts 0"},
      {{"serve", "--plain-http", "--notify-attempts", "101", "--database", db},
       "--notify-attempts 101"},
      {{"serve", "--plain-http", "--trusted-proxy", "10.0.0.1/8", "--database", db},
       "--trusted-proxy 10.0.0.1/8"},
      {{"serve", "--tls-cert", dir_.file("missing.pem"), "--tls-key", dir_.file("missing.pem"),
        "--database", db},
       "missing.pem"},
      {{"serve", "--tls-cert", dir_.file("empty.pem"), "--tls-key", certificates_->server().keyFile,
        "--database", db},
       "empty.pem"},
      {{"serve", "--tls-cert", certificates_->server().certFile, "--tls-key",
        certificates_->otherHost().keyFile, "--database", db},
       certificates_->otherHost().keyFile},
      {{"serve", "--plain-http", "--carriers", dir_.file("bad.csv"), "--database", db},
       "bad.csv:3:"},
      {{"serve", "--plain-http", "--carriers", dir_.file("nope.csv"), "--database", db},
       "nope.csv"},
      {{"serve", "--plain-http", "--database", "mysql://localhost/x"}, "--database"},
      {{"serve", "--plain-http", "--listen", takenPort, "--database", db}, takenPort},
      {{"serve", "--plain-http", "extra", "--database", db}, "extra"},
  };
  // Every bad command line must exit with 2, print nothing on stdout, and print one line on stderr
  // that names the culprit. It must never print "listening", so the error must come before the
  // server announces it is up.
  for (const Case& c : cases) {
    ProcessResult run = runServerCommand(c.arguments, std::nullopt, 30s);
    std::string line = c.arguments.back();
    EXPECT_EQ(run.exitCode, 2) << c.named << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.named;
    ASSERT_FALSE(run.err.empty()) << c.named;
    // The first newline must be the last character. For "error: --bogus\n" (15 bytes), find
    // returns 14, which is size-1.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("listening"), std::string::npos) << run.err;
  }
  // Closed only after the loop, so the port stays taken for the case that needs it.
  close(taken);

  // Both flags exit 0 and name the program on stdout, unlike the error cases above.
  for (const char* flag : {"--help", "--version"}) {
    ProcessResult run = runServerCommand({"serve", flag}, std::nullopt, 30s);
    EXPECT_EQ(run.exitCode, 0) << flag;
    EXPECT_NE(run.out.find("netcheck-server"), std::string::npos) << flag;
  }
  ProcessResult help = runServerCommand({"serve", "--help"}, std::nullopt, 30s);
  for (const char* option :
       {"--listen", "--tls-cert", "--tls-key", "--plain-http", "--database", "--carriers",
        "--trusted-proxy", "--max-record-bytes", "--submit-rate", "--retain-days", "--threads"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

TEST_F(ServeProcessTest, ServesBothEndpointsOverTlsAndStoresIntoSQLite) {
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(serveArguments({"--listen", "[::1]:0"}), &why)) << why;
  ASSERT_EQ(server.listening().size(), 2u);
  // The IPv6 entry looks like "[::1]:40123". rfind is needed because the address itself contains
  // colons, so only the text after the last colon is the port.
  int v6Port = std::stoi(server.listening()[1].substr(server.listening()[1].rfind(':') + 1));

  auto v4 = connect(server.port());
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->alpn(), "http/1.1");
  v4->send(requestText("GET", "/api/ip"));
  auto reply = v4->readReply();
  ASSERT_TRUE(reply);
  // /api/ip echoes the peer address the server saw on this connection.
  EXPECT_EQ(reply->body, R"({"ip":"127.0.0.1"})");

  auto v6 = connect(v6Port, "::1");
  ASSERT_TRUE(v6);
  v6->send(requestText("GET", "/api/ip"));
  reply = v6->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"ip":"::1"})");

  // The cookie and bearer values below are sent only so the log check can show they are never
  // written.
  ClientData record = sampleClientData("实验小学");
  v4->send(requestText("POST", "/api/client_submit",
                       {{"Content-Type", "application/json; charset=UTF-8"},
                        {"Cookie", "session=cookie-secret"},
                        {"Authorization", "Bearer token-secret"}},
                       toJSON(record)));
  reply = v4->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The first record in a fresh database gets id 1.
  EXPECT_EQ(reply->body, R"({"id":1})");
  v4->send(requestText("POST", "/api/client_submit", {{"Content-Type", "text/plain"}}, "x"));
  reply = v4->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 415);
  v4->send(requestText("GET", "/healthz"));
  reply = v4->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // Stderr is read only after the process has exited.
  EXPECT_EQ(server.terminate(), 0);

  // One JSON line per request, and nothing of what was sent.
  std::string log = server.errorOutput();
  std::istringstream lines(log);
  std::string line;
  std::vector<nlohmann::json> requests;
  // Every stderr line must parse as a JSON object. Only lines with a status are request lines;
  // other event lines are skipped.
  while (std::getline(lines, line)) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(json.is_object()) << line;
    if (json.contains("status")) requests.push_back(json);
  }
  // Five requests in order: v4 /api/ip, v6 /api/ip, the accepted submit, the 415 submit and
  // /healthz. The order is stable because each request waited for its reply.
  ASSERT_EQ(requests.size(), 5u) << log;
  for (const char* key : {"time", "client", "method", "path", "status", "bytes", "ms"}) {
    EXPECT_TRUE(requests[2].contains(key)) << key;
  }
  EXPECT_EQ(requests[1]["client"], "::1");
  EXPECT_EQ(requests[2]["method"], "POST");
  EXPECT_EQ(requests[2]["path"], "/api/client_submit");
  EXPECT_EQ(requests[2]["status"], 200);
  // 8 is the length of the reply body {"id":1}.
  EXPECT_EQ(requests[2]["bytes"], 8);
  EXPECT_EQ(requests[3]["status"], 415);
  // Neither the school name, the headers' secrets nor an address in the record may appear anywhere
  // in the log.
  for (const char* secret : {"实验小学", "cookie-secret", "token-secret", "218.0.0.189"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  auto store = openRecords();
  ASSERT_TRUE(store);
  auto stored = store->records({});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, 1);
  EXPECT_EQ(stored[0].peerIP, "127.0.0.1");
  EXPECT_EQ(toJSON(stored[0].data), toJSON(record));
  EXPECT_EQ(stored[0].derived.verdict, "match");
  EXPECT_EQ(stored[0].derived.publicCarrier, "电信");
  EXPECT_TRUE(stored[0].derived.ipMismatch);
}

TEST_F(ServeProcessTest, RefusalsOverTlsEachWithOneLineOfChinese) {
  ServerProcess server;
  std::string why;
  // An 8192-byte body limit and 30 submissions a minute per address, which this test relies on
  // below.
  ASSERT_TRUE(
      server.start(serveArguments({"--max-record-bytes", "8192", "--submit-rate", "30"}), &why))
      << why;
  std::string record = toJSON(sampleClientData("第三中学"));
  // Dropping the last character leaves the object open, so each case can append extra members and
  // its own closing brace.
  std::string open = record.substr(0, record.size() - 1);  // without the closing brace
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string bodyHolds;
    std::string header;  // a header the reply must carry
  } cases[] = {
      {"accepted", requestText("POST", "/api/client_submit", kJson, record), 200, "{\"id\":", ""},
      {"huge number in another member",
       requestText("POST", "/api/client_submit", kJson,
                   open + ",\"n\":1" + std::string(5000, '0') + "e99999}"),
       200, "{\"id\":", ""},
      {"deep nesting in another member",
       requestText("POST", "/api/client_submit", kJson,
                   open + ",\"n\":" + std::string(3000, '[') + std::string(3000, ']') + "}"),
       200, "{\"id\":", ""},
      {"GET submit", requestText("GET", "/api/client_submit"), 405, "", "Allow"},
      {"POST ip", requestText("POST", "/api/ip", kJson, "{}"), 405, "", "Allow"},
      {"form",
       requestText("POST", "/api/client_submit",
                   {{"Content-Type", "application/x-www-form-urlencoded"}}, record),
       415, "", ""},
      {"not JSON", requestText("POST", "/api/client_submit", kJson, "school=x"), 400,
       "不是有效的 JSON", ""},
      {"invalid UTF-8",
       requestText("POST", "/api/client_submit", kJson,
                   "{\"school\":\"\xc3\x28\"" + record.substr(record.find(','))),
       400, "", ""},
      {"duplicate member",
       requestText("POST", "/api/client_submit", kJson, open + ",\"school\":\"x\"}"), 400, "school",
       ""},
      {"top level array", requestText("POST", "/api/client_submit", kJson, "[" + record + "]"), 400,
       "", ""},
      {"over the size",
       requestText("POST", "/api/client_submit", kJson,
                   open + ",\"pad\":\"" + std::string(9000, 'x') + "\"}"),
       413, "", ""},
      {"unknown path", requestText("GET", "/api/other"), 404, "", ""},
  };
  // Each case gets its own connection, so an error reply that closes the connection does not
  // affect the next case.
  for (const Case& c : cases) {
    auto connection = connect(server.port());
    ASSERT_TRUE(connection);
    connection->send(c.request);
    auto reply = connection->readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    // An empty bodyHolds always matches, because find("") returns 0, so those cases check no body
    // text.
    EXPECT_NE(reply->body.find(c.bodyHolds), std::string::npos) << c.name << ": " << reply->body;
    if (!c.header.empty()) {
      EXPECT_TRUE(reply->hasHeader(c.header)) << c.name;
    }
    // Every refusal must be a single line of text/plain whose first byte is non-ASCII, which the
    // test takes as Chinese.
    if (c.status != 200) {
      EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(reply->body.find('\n'), std::string::npos) << c.name;
      EXPECT_GE(static_cast<unsigned char>(reply->body[0]), 0x80) << c.name << ": Chinese";
    }
  }
  // The rate: 30 a minute per address; the submissions above took their share.
  auto connection = connect(server.port());
  ASSERT_TRUE(connection);
  std::optional<HttpReply> reply;
  // The 40 attempts bound the loop. At most 30 fit in a minute and three submissions were already
  // accepted above, so a 429 must come before the loop ends.
  for (int i = 0; i < 40; ++i) {
    connection->send(requestText("POST", "/api/client_submit", kJson, record));
    reply = connection->readReply();
    ASSERT_TRUE(reply);
    if (reply->status != 200) break;
  }
  EXPECT_EQ(reply->status, 429);
  int retryAfter = std::atoi(reply->header("Retry-After").c_str());
  // At 30 a minute, a submission is allowed every 2 seconds, so the wait asked for must lie
  // between 1 and 2 seconds.
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 2);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(ServeProcessTest, EveryAcknowledgedRecordSurvivesKill9) {
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(serveArguments({"--submit-rate", "0"}), &why)) << why;
  std::mutex mutex;
  // Filled only after a 200 reply has been read, so it holds just the records the server
  // confirmed.
  std::map<std::int64_t, std::string> acknowledged;  // id -> school
  std::atomic<bool> killed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    // Each thread uses its own connection and a unique school per submission. A failed send or a
    // missing reply, as after the kill, ends the thread.
    clients.emplace_back([&, c] {
      auto connection = connect(server.port());
      if (!connection) return;
      for (int i = 0; i < 40 && !killed; ++i) {
        std::string school = "学校-" + std::to_string(c) + "-" + std::to_string(i);
        if (!connection->send(requestText("POST", "/api/client_submit", kJson,
                                          toJSON(sampleClientData(school))))) {
          return;
        }
        auto reply = connection->readReply(10s);
        if (!reply) return;
        if (reply->status != 200) continue;
        auto id = nlohmann::json::parse(reply->body)["id"].get<std::int64_t>();
        std::lock_guard lock(mutex);
        acknowledged[id] = school;
      }
    });
  }
  // Kill in the middle of the stream of submissions.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (acknowledged.size() >= 60) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Killed before the flag is set, so some requests are in flight at the moment of kill -9.
  server.kill9();
  killed = true;
  // Threads stuck in readReply return when the socket closes or after their 10-second limit.
  for (auto& client : clients) client.join();
  ASSERT_GE(acknowledged.size(), 60u);

  auto store = openRecords();
  ASSERT_TRUE(store);
  // Any id the server acknowledged must be in the file with its school: a reply of 200 means the
  // write already persisted.
  for (const auto& [id, school] : acknowledged) {
    auto record = store->record(id);
    ASSERT_TRUE(record) << "acknowledged id " << id << " lost";
    EXPECT_EQ(record->data.School, school);
  }
}

TEST_F(ServeProcessTest, SigtermFinishesTheRequestInFlightAndExits0) {
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(serveArguments(), &why)) << why;
  auto idle = connect(server.port());
  auto busy = connect(server.port());
  ASSERT_TRUE(idle && busy);
  std::string body = toJSON(sampleClientData("夜校"));
  // Headers and half the body, then SIGTERM, then the rest.
  std::string request = requestText("POST", "/api/client_submit", kJson, body);
  // Headers plus the first half of the body. For example, a 400-byte body in a 520-byte request
  // gives half = 320: 120 bytes of headers and 200 of body.
  std::size_t half = request.size() - body.size() / 2;
  busy->send(request.substr(0, half));
  // Gives the server time to read the partial request before the signal arrives.
  std::this_thread::sleep_for(300ms);
  server.signal(SIGTERM);
  // The idle connection must be closed by the server during shutdown.
  EXPECT_TRUE(idle->waitForClose(10s));
  // Sends the rest only after shutdown is under way, so the busy request really spans the signal.
  std::this_thread::sleep_for(300ms);
  busy->send(request.substr(half));
  auto reply = busy->readReply(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"id":1})");
  // The process is already stopping; the longer limit lets it finish the busy request and exit.
  EXPECT_EQ(server.terminate(30s), 0) << server.errorOutput();
  auto store = openRecords();
  ASSERT_TRUE(store);
  auto record = store->record(1);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->data.School, "夜校");
}

TEST_F(ServeProcessTest, RetentionDeletesRecordsOlderThanTheDaysKept) {
  {
    ServerProcess first;
    std::string why;
    ASSERT_TRUE(first.start(serveArguments(), &why)) << why;
    auto connection = connect(first.port());
    ASSERT_TRUE(connection);
    for (const char* school : {"旧学校", "新学校"}) {
      connection->send(
          requestText("POST", "/api/client_submit", kJson, toJSON(sampleClientData(school))));
      auto reply = connection->readReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200);
    }
    // Stopping the first instance lets the sqlite3 tool below write to the file.
    EXPECT_EQ(first.terminate(), 0);
  }
  // The first record was received three days ago.
  ProcessResult aged = runProcess({"/usr/bin/sqlite3", dir_.file("records.db"),
                                   "UPDATE records SET received_at = received_at - 3 * 86400 "
                                   "WHERE id = 1;"},
                                  std::nullopt, 30s);
  // The sqlite3 tool moves id 1 back by 3 × 86400 = 259200 seconds, so received_at counts seconds.
  ASSERT_EQ(aged.exitCode, 0) << aged.err;

  ServerProcess second;
  std::string why;
  // Three days exceeds the two kept, so id 1 goes and id 2, received moments ago, stays.
  ASSERT_TRUE(second.start(serveArguments({"--retain-days", "2"}), &why)) << why;
  // The retention run reports its deleted count as the string "1".
  EXPECT_TRUE(second.waitForOutput("\"event\":\"retention\",\"deleted\":\"1\"", 20s))
      << second.errorOutput();
  EXPECT_EQ(second.terminate(), 0);
  auto store = openRecords();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->record(1));
  auto kept = store->record(2);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data.School, "新学校");
}

TEST_F(ServeProcessTest, TwoInstancesOnOnePostgreSQLSeeEachOthersRecords) {
  std::string why;
  if (!PostgresServer::available(&why)) GTEST_SKIP() << "needs PostgreSQL 15: " << why;
  PostgresServer postgres;
  ASSERT_TRUE(postgres.running()) << postgres.error();
  std::vector<std::string> arguments = serveArguments();
  // Swaps only the database value; TLS and carriers still come from serveArguments.
  arguments[5] = postgres.url();  // --database
  // Both start at once against the fresh database: the schema is made once.
  ServerProcess a, b;
  std::string whyA, whyB;
  // Both instances start at once against the same fresh database. Start results are ignored here,
  // and listening() shows below whether each instance came up.
  std::thread startA([&] { a.start(arguments, &whyA); });
  std::thread startB([&] { b.start(arguments, &whyB); });
  startA.join();
  startB.join();
  ASSERT_FALSE(a.listening().empty()) << whyA;
  ASSERT_FALSE(b.listening().empty()) << whyB;

  ProcessResult token = runServerCommand({"add-token", "monitor", "--database", postgres.url()});
  ASSERT_EQ(token.exitCode, 0) << token.err;
  // add-token prints the token on the first line of stdout.
  std::string bearer = token.out.substr(0, token.out.find('\n'));

  // One record goes through each instance, then each instance must list both, which proves the
  // database is shared.
  std::map<std::string, ServerProcess*> instances{{"甲校", &a}, {"乙校", &b}};
  for (auto& [school, instance] : instances) {
    auto connection = connect(instance->port());
    ASSERT_TRUE(connection);
    connection->send(
        requestText("POST", "/api/client_submit", kJson, toJSON(sampleClientData(school))));
    auto reply = connection->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  for (ServerProcess* instance : {&a, &b}) {
    auto connection = connect(instance->port());
    ASSERT_TRUE(connection);
    connection->send(
        requestText("GET", "/admin/api/records", {{"Authorization", "Bearer " + bearer}}));
    auto reply = connection->readReply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto json = nlohmann::json::parse(reply->body, nullptr, false);
    std::set<std::string> schools;
    // A record without a school counts as "", which would spoil the set comparison.
    for (const auto& record : json["records"]) schools.insert(record.value("school", ""));
    EXPECT_EQ(schools, (std::set<std::string>{"甲校", "乙校"})) << reply->body;
  }
  EXPECT_EQ(a.terminate(), 0);
  EXPECT_EQ(b.terminate(), 0);
}

TEST_F(ServeProcessTest, SighupReloadsTheCertificateWithoutDroppingConnections) {
  // Copies a pair over cert.pem and key.pem in the test directory, so the files the server reads
  // can change while it runs.
  auto install = [&](const tlstest::CertificatePair& pair) {
    std::filesystem::copy_file(pair.certFile, dir_.file("cert.pem"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(pair.keyFile, dir_.file("key.pem"),
                               std::filesystem::copy_options::overwrite_existing);
  };
  install(certificates_->server());
  std::vector<std::string> arguments = serveArguments();
  // Index 1 is the --tls-cert value and index 3 the --tls-key value.
  arguments[1] = dir_.file("cert.pem");
  arguments[3] = dir_.file("key.pem");
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start(arguments, &why)) << why;
  auto old = connect(server.port());
  ASSERT_TRUE(old);
  EXPECT_NE(old->peerSubject().find("report.netcheck.example"), std::string::npos);

  install(certificates_->otherHost());
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForOutput("tls_reloaded", 10s)) << server.errorOutput();
  // The new connection verifies against the other host's name, so it succeeds only if the reloaded
  // certificate is in use.
  auto fresh = connect(server.port(), "127.0.0.1", "other.netcheck.example");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->peerSubject().find("other.netcheck.example"), std::string::npos);
  // A connection made before the reload must still carry requests.
  old->send(requestText("GET", "/api/ip"));
  auto reply = old->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // A broken pair is logged and the one in use stays.
  dir_.write("key.pem", "broken");
  server.signal(SIGHUP);
  ASSERT_TRUE(server.waitForOutput("tls_reload_failed", 10s)) << server.errorOutput();
  // New handshakes still present the other host's certificate loaded before the failed reload.
  EXPECT_TRUE(connect(server.port(), "127.0.0.1", "other.netcheck.example"));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(ServeProcessTest, MetricsOnlyForLoopbackClientsAfterTheTrustedProxyRule) {
  ServerProcess server;
  std::string why;
  ASSERT_TRUE(server.start({"--plain-http", "--database", "sqlite:" + dir_.file("records.db"),
                            "--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1/32"},
                           &why))
      << why;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"X-Forwarded-For", "127.0.0.1"}}, 200},
      {{{"X-Forwarded-For", "203.0.113.5"}}, 403},  // relayed for someone else
      {{{"X-Forwarded-For", "::1, 203.0.113.5"}}, 403},
  };
  for (const Case& c : cases) {
    auto connection = TestConnection::plain("127.0.0.1", server.port(), &why);
    ASSERT_TRUE(connection) << why;
    connection->send(requestText("GET", "/metrics", c.headers));
    auto reply = connection->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_NE(reply->body.find("netcheck_open_connections "), std::string::npos) << reply->body;
      // Nothing was submitted in this test, so the stored-records counter is still 0.
      EXPECT_NE(reply->body.find("netcheck_records_stored_total 0\n"), std::string::npos);
    }
  }
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace netcheck::testing
