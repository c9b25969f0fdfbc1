// The transport over real TLS on loopback: an HttpServer in this process
// with short limits, and clients that send exactly the bytes a test needs.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "api/api_handlers.h"
#include "api/refusals.h"
#include "http/http_server.h"
#include "log/logger.h"
#include "http_test_client.h"
#include "tls_server/test_certificates.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;
using server::HttpRequest;
using server::HttpResponse;
using server::Reply;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new tlstest::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  // The router every test starts from: /api/ip and an echo of the body size.
  server::Router baseRouter() {
    server::Router router;
    router.add("/api/ip", server::makePublicIPHandler());
    router.add("/echo", [this](const HttpRequest& request, Reply reply) {
      handled_++;
      reply(HttpResponse{200, {}, std::to_string(request.body.size())});
    });
    router.setFallback(server::makeNotFoundHandler());
    return router;
  }

  void startServer(server::Router router, server::TransportLimits limits = {},
                   std::vector<server::IPPrefix> trusted = {}, int ioThreads = 2) {
    tls_ = std::make_shared<server::TlsContext>(
        certFile_.empty() ? certificates_->server().certFile : certFile_,
        certFile_.empty() ? certificates_->server().keyFile : keyFile_);
    ASSERT_EQ(tls_->reload(), "");
    server::ServerSettings settings;
    settings.limits = limits;
    settings.trustedProxies = std::move(trusted);
    if (!plainHttp_) settings.tls = tls_;
    settings.refusal = [](int status) { return server::refusal(status); };
    server_ = std::make_unique<server::HttpServer>(std::move(router), metrics_, settings);
    std::string why;
    port_ = server_->listen(*parseIP("127.0.0.1"), 0, why);
    ASSERT_NE(port_, 0) << why;
    server_->start(ioThreads, 2);
  }

  std::unique_ptr<TestConnection> connect(TlsOptions options = {}) {
    if (options.caFile.empty()) options.caFile = certificates_->caFile();
    std::string why;
    auto connection = plainHttp_ ? TestConnection::plain("127.0.0.1", port_, &why)
                                 : TestConnection::tls("127.0.0.1", port_, options, &why);
    EXPECT_TRUE(connection) << why;
    return connection;
  }

  // One GET on a fresh connection.
  std::optional<HttpReply> get(const std::string& target,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto connection = connect();
    if (!connection) return std::nullopt;
    connection->send(requestText("GET", target, headers));
    return connection->readReply(10s);
  }

  static tlstest::TestCertificates* certificates_;
  std::string certFile_, keyFile_;
  bool plainHttp_ = false;  // set before startServer: a --plain-http listener
  server::Metrics metrics_;
  std::shared_ptr<server::TlsContext> tls_;
  std::unique_ptr<server::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> handled_{0};
};

tlstest::TestCertificates* TransportTest::certificates_ = nullptr;

TEST_F(TransportTest, OnlyTls12And13WithHttp11Alpn) {
  startServer(baseRouter());
  struct Case {
    int version;
    bool accepted;
    std::string name;
  } cases[] = {
      {TLS1_3_VERSION, true, "TLSv1.3"},
      {TLS1_2_VERSION, true, "TLSv1.2"},
      {TLS1_1_VERSION, false, "TLSv1.1"},
      {TLS1_VERSION, false, "TLSv1"},
  };
  for (const Case& c : cases) {
    TlsOptions options;
    options.caFile = certificates_->caFile();
    options.minVersion = c.version;
    options.maxVersion = c.version;
    std::string why;
    auto connection = TestConnection::tls("127.0.0.1", port_, options, &why);
    EXPECT_EQ(connection != nullptr, c.accepted) << c.name << ": " << why;
    if (!connection) continue;
    EXPECT_EQ(connection->tlsVersion(), c.name);
    EXPECT_EQ(connection->alpn(), "http/1.1");
    connection->send(requestText("GET", "/api/ip"));
    auto reply = connection->readReply(10s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->body, R"({"ip":"127.0.0.1"})");
  }
  // A client that offers only h2 gets no ALPN answer and still HTTP/1.1.
  TlsOptions h2Only;
  h2Only.alpn = {"h2"};
  auto connection = connect(h2Only);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->alpn(), "");
  connection->send(requestText("GET", "/api/ip"));
  auto reply = connection->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The suite `openssl s_client` gets with `arguments`, "(NONE)" when the
// handshake fails.
std::string negotiatedCipher(std::uint16_t port, const std::string& arguments) {
  std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " -servername localhost " + arguments + " </dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  std::size_t at = output.find("Cipher is ");
  if (at == std::string::npos) return "no cipher line: " + output;
  at += 10;
  return output.substr(at, output.find_first_of(" \r\n", at) - at);
}

// A self-signed RSA certificate for localhost in `dir`, as most sites have.
bool makeRsaCertificate(const std::filesystem::path& dir, std::string& cert, std::string& key) {
  cert = (dir / "rsa-cert.pem").string();
  key = (dir / "rsa-key.pem").string();
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                        " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// TLS 1.2 offers ECDHE with AES-GCM or ChaCha20-Poly1305 only, in the
// server's order; TLS 1.3 keeps the library's suites.
TEST_F(TransportTest, Tls12OffersOnlyEcdheWithAeadCiphersInTheServersOrder) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nc-ciphers-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(makeRsaCertificate(dir, certFile_, keyFile_));
  startServer(baseRouter());
  struct Case {
    std::string arguments;
    std::string expected;
  } rsaCases[] = {
      {"-tls1_2 -cipher AES128-SHA", "(NONE)"},
      {"-tls1_2 -cipher AES256-GCM-SHA384", "(NONE)"},
      {"-tls1_2 -cipher AES128-GCM-SHA256", "(NONE)"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", "(NONE)"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", "(NONE)"},
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "(NONE)"},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      // The client prefers ChaCha20; the server's order wins.
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
       "ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : rsaCases) {
    EXPECT_EQ(negotiatedCipher(port_, c.arguments), c.expected) << c.arguments;
  }
  server_->stop();
  server_.reset();

  // The same with the test CA's ECDSA certificate.
  certFile_.clear();
  keyFile_.clear();
  startServer(baseRouter());
  Case ecdsaCases[] = {
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", "(NONE)"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", "(NONE)"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const Case& c : ecdsaCases) {
    EXPECT_EQ(negotiatedCipher(port_, c.arguments), c.expected) << c.arguments;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(TransportTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  startServer(baseRouter());
  auto connection = connect();
  ASSERT_TRUE(connection);
  connection->send(requestText("POST", "/echo", {}, "abc") + requestText("GET", "/api/ip") +
                   requestText("GET", "/nowhere") + requestText("HEAD", "/api/ip"));
  auto first = connection->readReply(10s);
  auto second = connection->readReply(10s);
  auto third = connection->readReply(10s);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "3");
  EXPECT_EQ(second->body, R"({"ip":"127.0.0.1"})");
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(third->body, server::refusal(404).body);
  // HEAD: the length of the GET body, and no body.
  auto head = connection->readReply(10s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "18");
  connection->send(requestText("GET", "/api/ip"));
  auto after = connection->readReply(10s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"ip":"127.0.0.1"})");
}

TEST_F(TransportTest, ABodyOverTheLimitIsRefusedBeforeItIsRead) {
  server::TransportLimits limits;
  limits.bodyLimit = 1000;
  startServer(baseRouter(), limits);

  // A gigabyte announced: the refusal comes at once, no byte of it sent.
  auto announced = connect();
  ASSERT_TRUE(announced);
  auto start = Clock::now();
  announced->send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1073741824\r\n\r\n");
  auto reply = announced->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, server::refusal(413).body);
  EXPECT_LT(secondsSince(start), 5);
  EXPECT_TRUE(announced->waitForClose(5s));

  // Chunked: refused while reading, once the chunks pass the limit.
  auto chunked = connect();
  ASSERT_TRUE(chunked);
  chunked->send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "258\r\n" + std::string(600, 'a') + "\r\n";
  chunked->send(chunk);
  chunked->send(chunk);
  reply = chunked->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(chunked->waitForClose(5s));

  // Under the limit, chunked or with a length, the body arrives whole.
  auto fine = connect();
  ASSERT_TRUE(fine);
  fine->send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
             "0\r\n\r\n" + requestText("POST", "/echo", {}, std::string(1000, 'b')));
  reply = fine->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "600");
  reply = fine->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "1000");
  EXPECT_EQ(handled_, 2);
}

// A handler that holds its request until the test lets it go.
struct HeldRequests {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;

  server::Handler handler() {
    return [this](const HttpRequest& request, Reply reply) {
      {
        std::lock_guard lock(mutex);
        ++entered;
      }
      changed.notify_all();
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 30s, [this] { return released; });
      reply(HttpResponse{200, {}, std::to_string(request.body.size())});
    };
  }
  bool waitForEntered(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered >= count; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// Bodies in flight share one budget: a body that does not fit what is
// left is refused with 503 before its handler sees it, whether its length
// is declared or its chunks grow past it; once bodies are let go, the
// budget is there again.
TEST_F(TransportTest, BodiesBeyondTheMemoryBudgetAreRefusedWith503) {
  HeldRequests held;
  server::Router router = baseRouter();
  router.add("/held", held.handler(), server::RunOn::kBlockingPool);
  server::TransportLimits limits;
  limits.bodyLimit = 100'000;
  limits.maxBodyMemory = 150'000;
  startServer(std::move(router), limits);

  auto holder = connect();
  ASSERT_TRUE(holder);
  holder->send(requestText("POST", "/held", {}, std::string(100'000, 'h')));
  ASSERT_TRUE(held.waitForEntered(1));

  // 60,000 declared: does not fit the 50,000 left, refused before any byte of it.
  auto declared = connect();
  ASSERT_TRUE(declared);
  declared->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n");
  auto reply = declared->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, server::refusal(503).body);
  EXPECT_FALSE(reply->header("Retry-After").empty());
  EXPECT_EQ(reply->header("Connection"), "close");

  // Chunks of 20,000: the third one's growth passes what is left.
  auto chunked = connect();
  ASSERT_TRUE(chunked);
  chunked->send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "4e20\r\n" + std::string(20'000, 'c') + "\r\n";
  for (int i = 0; i < 4; ++i) chunked->send(chunk);
  reply = chunked->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_FALSE(reply->header("Retry-After").empty());
  EXPECT_EQ(handled_, 0);

  // What fits is taken meanwhile.
  auto small = connect();
  ASSERT_TRUE(small);
  small->send(requestText("POST", "/echo", {}, std::string(30'000, 's')));
  reply = small->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "30000");

  held.release();
  reply = holder->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "100000");
  // Given back: 60,000 fit now, declared or chunked.
  auto again = connect();
  ASSERT_TRUE(again);
  again->send(requestText("POST", "/echo", {}, std::string(60'000, 'a')));
  reply = again->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "60000");
  again->send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
              chunk + chunk + "0\r\n\r\n");
  reply = again->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "60000");
}

// A client that writes its whole request before reading still reads the
// refusal: the server reads and drops what follows it (a lingering close)
// instead of resetting the connection.
TEST_F(TransportTest, AClientThatSendsEverythingFirstReadsTheRefusal) {
  startServer(baseRouter());  // the default body limit, 1 MiB
  std::string fourMegabytes(4 * 1024 * 1024, 'b');
  struct Case {
    std::string name;
    std::string head;
    int status;
  } cases[] = {
      {"413", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n", 413},
      {"431", "POST /echo HTTP/1.1\r\nX-Big: " + std::string(20000, 'x') +
                  "\r\nContent-Length: 4194304\r\n\r\n",
       431},
      {"bad request line", "POST /echo HTTP/9\r\nContent-Length: 4194304\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    auto connection = connect();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->send(c.head + fourMegabytes)) << c.name;
    auto reply = connection->readReply(10s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, server::refusal(c.status).body) << c.name;
    EXPECT_TRUE(connection->waitForClose(10s)) << c.name;
  }
  EXPECT_EQ(handled_, 0);
}

// Lingering is bounded: a client that goes on sending is cut off after
// the bytes allowed.
TEST_F(TransportTest, LingeringEndsAfterItsBytes) {
  server::TransportLimits limits;
  limits.bodyLimit = 1000;
  limits.lingerBytes = 256 * 1024;
  startServer(baseRouter(), limits);
  auto connection = connect();
  ASSERT_TRUE(connection);
  connection->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  auto start = Clock::now();
  bool refused = true;
  std::string piece(64 * 1024, 'p');
  for (int i = 0; i < 400 && refused; ++i) refused = connection->send(piece);
  EXPECT_FALSE(refused) << "the server read 25 MiB after its refusal";
  EXPECT_LT(secondsSince(start), 20);
}

// A handler that outlives its deadline: 503 and the connection closes; its
// late answer goes nowhere.
TEST_F(TransportTest, AHandlerPastItsDeadlineIsAnswered503AndTheConnectionClosed) {
  server::Router router = baseRouter();
  auto lateAnswered = std::make_shared<std::promise<void>>();
  std::future<void> lateGone = lateAnswered->get_future();
  router.add("/late", [lateAnswered](const HttpRequest&, Reply reply) {
    std::thread([reply, lateAnswered] {
      std::this_thread::sleep_for(2500ms);
      reply(HttpResponse{200, {}, "too late"});
      lateAnswered->set_value();
    }).detach();
  });
  server::TransportLimits limits;
  limits.handlerTimeout = 1s;
  startServer(std::move(router), limits);
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto start = Clock::now();
  connection->send(requestText("GET", "/late"));
  auto reply = connection->readReply(10s);
  ASSERT_TRUE(reply);
  double took = secondsSince(start);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, server::refusal(503).body);
  EXPECT_FALSE(reply->header("Retry-After").empty());
  EXPECT_GT(took, 0.8);
  EXPECT_LT(took, 2.4);
  EXPECT_TRUE(connection->waitForClose(5s));
  // The late answer arrives and is dropped; the server goes on.
  ASSERT_EQ(lateGone.wait_for(10s), std::future_status::ready);
  auto after = get("/api/ip");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Connections per client address are capped; a trusted proxy is not.
TEST_F(TransportTest, ConnectionsPerAddressAreCappedExceptForTrustedProxies) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted proxy" : "client");
    server::TransportLimits limits;
    limits.maxConnectionsPerAddress = 2;
    std::vector<server::IPPrefix> proxies;
    if (trusted) proxies.push_back(*server::parsePrefix("127.0.0.0/8"));
    startServer(baseRouter(), limits, proxies);
    std::vector<std::unique_ptr<TestConnection>> held;
    for (int i = 0; i < 2; ++i) held.push_back(connect());
    for (auto& connection : held) ASSERT_TRUE(connection);
    std::string why;
    TlsOptions options;
    options.caFile = certificates_->caFile();
    auto third = TestConnection::tls("127.0.0.1", port_, options, &why);
    EXPECT_EQ(third != nullptr, trusted) << why;
    // A closed one makes room again.
    held.pop_back();
    std::unique_ptr<TestConnection> again;
    for (int i = 0; i < 50 && !again; ++i) {
      std::this_thread::sleep_for(50ms);
      again = TestConnection::tls("127.0.0.1", port_, options, &why);
    }
    EXPECT_TRUE(again);
    server_->stop();
    server_.reset();
  }
}

// On shutdown a connection with any byte of a request read is answered;
// one waiting for a request with nothing read is closed.
TEST_F(TransportTest, ShutdownAnswersHalfSentHeadersAndClosesTheIdle) {
  startServer(baseRouter());
  auto fresh = connect();  // handshake done, nothing sent
  auto half = connect();
  auto kept = connect();  // one request answered, now between requests
  ASSERT_TRUE(fresh && half && kept);
  kept->send(requestText("GET", "/api/ip"));
  ASSERT_TRUE(kept->readReply(10s));
  half->send("POST /echo HTTP/1.1\r\nHost: x\r\nConte");
  std::this_thread::sleep_for(200ms);
  server_->beginShutdown();
  EXPECT_TRUE(fresh->waitForClose(5s));
  EXPECT_TRUE(kept->waitForClose(5s));
  half->send("nt-Length: 3\r\n\r\nabc");
  auto reply = half->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "3");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(server_->waitUntilClosed(10s));
}

TEST_F(TransportTest, ExpectContinueGetsTheInterimReplyFirst) {
  startServer(baseRouter());
  auto connection = connect();
  ASSERT_TRUE(connection);
  connection->send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\n");
  // The client holds the body until the server says to go on.
  auto reply = connection->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 100);
  connection->send("hello");
  reply = connection->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "5");
}

TEST_F(TransportTest, MalformedRequestsAndOversizedHeaders) {
  startServer(baseRouter());
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"huge header", "GET /api/ip HTTP/1.1\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    auto connection = connect();
    ASSERT_TRUE(connection);
    connection->send(c.bytes);
    auto reply = connection->readReply(10s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_TRUE(connection->waitForClose(5s)) << c.name;
  }
  EXPECT_EQ(handled_, 0);
}

// A Transfer-Encoding other than a lone final chunked is refused at the
// header, and nothing after it on the connection is taken as a request:
// a second request hidden where the body would be is never answered.
TEST_F(TransportTest, TransferEncodingsOtherThanChunkedAreRefusedAndNothingAfterIsRead) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // the request's lines after its start line, up to the empty line
    std::string body;  // sent before the smuggled request
    int status;
    std::string version = "HTTP/1.1";
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", "", 400},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", "", 400},
      {"identity", "Transfer-Encoding: identity\r\n", "", 400},
      {"gzip", "Transfer-Encoding: gzip\r\n", "", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunkedHello, 400},
      {"empty", "Transfer-Encoding: ,\r\n", "", 400},
      {"with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello", 400},
      {"gzip under chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedHello, 501},
      {"gzip under chunked in two fields",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedHello, 501},
      {"chunked in HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       chunkedHello, 400, "HTTP/1.0"},
      // The one accepted: the request after a whole chunked body is a request.
      {"chunked", "Transfer-Encoding: Chunked\r\n", chunkedHello, 200},
  };
  for (bool plain : {true, false}) {
    plainHttp_ = plain;
    std::atomic<int> smuggledHits{0};
    server::Router router = baseRouter();
    router.add("/smuggled", [&smuggledHits](const HttpRequest&, Reply reply) {
      smuggledHits++;
      reply(HttpResponse{200, {}, "smuggled"});
    });
    startServer(std::move(router));
    for (const Case& c : cases) {
      SCOPED_TRACE((plain ? "plain: " : "TLS: ") + c.name);
      smuggledHits = 0;
      auto connection = connect();
      ASSERT_TRUE(connection);
      connection->send("POST /echo " + c.version + "\r\nHost: x\r\n" + c.head + "\r\n" + c.body +
                       smuggled);
      auto reply = connection->readReply(10s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(reply->body, "5");
        auto second = connection->readReply(10s);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "smuggled");
        EXPECT_EQ(smuggledHits, 1);
        continue;
      }
      EXPECT_EQ(reply->body, server::refusal(c.status).body);
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(connection->waitForClose(10s));
      EXPECT_EQ(smuggledHits, 0);
    }
    server_->stop();
    server_.reset();
  }
}

// Each reply is framed for the client that asked: the status line in its
// version, Connection saying what happens next, never a body on HEAD, a
// Date on every reply; an HTTP/1.1 request without Host is refused.
TEST_F(TransportTest, RepliesAreFramedForTheClientsVersionAndMethod) {
  server::Router router = baseRouter();
  router.add("/pieces", [](const HttpRequest&, Reply reply) {
    auto left = std::make_shared<int>(3);
    HttpResponse response;
    response.bodySource = [left]() -> std::optional<std::string> {
      return (*left)-- > 0 ? "ab" : "";
    };
    reply(std::move(response));
  });
  startServer(std::move(router));
  const std::string tooLong = "Content-Length: 2000000\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string version;
    int status;
    std::string connection;  // the reply's Connection header
    bool head = false;
    std::string body;        // for a connection that closes: everything after the head
  } cases[] = {
      {"1.0 keep-alive", "GET /api/ip HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0",
       200, "keep-alive", false, R"({"ip":"127.0.0.1"})"},
      {"1.0", "GET /api/ip HTTP/1.0\r\n\r\n", "HTTP/1.0", 200, "close", false,
       R"({"ip":"127.0.0.1"})"},
      {"1.1 keep-alive", "GET /api/ip HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1", 200, "", false,
       R"({"ip":"127.0.0.1"})"},
      {"1.0 HEAD kept", "HEAD /api/ip HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0",
       200, "keep-alive", true},
      {"HEAD refused 413", "HEAD /echo HTTP/1.1\r\nHost: x\r\n" + tooLong + "\r\n", "HTTP/1.1",
       413, "close", true},
      {"1.0 HEAD refused 413", "HEAD /echo HTTP/1.0\r\n" + tooLong + "\r\n", "HTTP/1.0", 413,
       "close", true},
      {"no Host", "GET /api/ip HTTP/1.1\r\n\r\n", "HTTP/1.1", 400, "close", false,
       server::refusal(400).body},
      {"HEAD without Host", "HEAD /api/ip HTTP/1.1\r\n\r\n", "HTTP/1.1", 400, "close", true},
      {"HEAD too large", "HEAD /api/ip HTTP/1.0\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
       "HTTP/1.0", 431, "close", true},
      {"two Hosts", "GET /api/ip HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1", 400,
       "close", false, server::refusal(400).body},
      {"1.0 pieces end with the connection",
       "GET /pieces HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0", 200, "close", false,
       "ababab"},
      {"1.0 Expect gets no interim reply",
       "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0", 200, "close", false, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect();
    ASSERT_TRUE(connection);
    connection->send(c.request);
    bool closes = c.connection == "close";
    // A reply whose body runs to the close is read whole below.
    auto reply = connection->readReply(10s, c.head || closes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, c.version);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Connection"), c.connection);
    EXPECT_EQ(reply->header("Date").size(), 29u) << reply->header("Date");
    EXPECT_FALSE(reply->hasHeader("Transfer-Encoding")) << "no chunks for HTTP/1.0";
    if (closes) {
      auto rest = connection->readUntilClose(10s);
      ASSERT_TRUE(rest) << "the connection stayed open";
      EXPECT_EQ(*rest, c.head ? "" : c.body);
      continue;
    }
    if (!c.head) EXPECT_EQ(reply->body, c.body);
    // Kept open: the next request is answered on the same connection.
    connection->send(requestText("GET", "/api/ip"));
    auto next = connection->readReply(10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"ip":"127.0.0.1"})");
  }
  EXPECT_EQ(handled_, 1);  // the 1.0 POST alone reached a handler
}

// A connection ended by the header or body deadline (a slow attack) leaves
// a line with 408 in the log; one idle between requests does not.
TEST_F(TransportTest, ConnectionsEndedByTheHeaderOrBodyDeadlineAreLogged) {
  server::TransportLimits limits;
  limits.headerTimeout = 1s;
  limits.bodyTimeout = 1s;
  limits.idleTimeout = 1s;
  startServer(baseRouter(), limits);
  ::testing::internal::CaptureStderr();
  auto slowHeader = connect();
  auto slowBody = connect();
  auto idle = connect();
  std::string why;
  auto noHandshake = TestConnection::plain("127.0.0.1", port_, &why);
  ASSERT_TRUE(slowHeader && slowBody && idle && noHandshake);
  slowHeader->send("GET /api/ip HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  slowBody->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  idle->send(requestText("GET", "/api/ip"));
  bool idleAnswered = idle->readReply(10s).has_value();
  bool allClosed = slowHeader->waitForClose(10s) & slowBody->waitForClose(10s) &
                   idle->waitForClose(10s) & noHandshake->waitForClose(10s);
  server::flushLog();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(idleAnswered);
  EXPECT_TRUE(allClosed);
  std::vector<std::string> timedOut;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("status":408)") != std::string::npos) timedOut.push_back(line);
  }
  ASSERT_EQ(timedOut.size(), 3u) << log;
  int withPath = 0;
  for (const std::string& line : timedOut) {
    EXPECT_NE(line.find(R"("client":"127.0.0.1")"), std::string::npos) << line;
    if (line.find(R"("method":"POST","path":"/echo")") != std::string::npos) ++withPath;
  }
  EXPECT_EQ(withPath, 1) << "the body's request is named" << log;
}

TEST_F(TransportTest, HeaderBodyAndIdleTimeouts) {
  server::TransportLimits limits;
  limits.headerTimeout = 1s;
  limits.bodyTimeout = 1s;
  limits.idleTimeout = 3s;
  startServer(baseRouter(), limits);

  // Headers trickled a byte at a time do not earn more time.
  auto trickle = connect();
  ASSERT_TRUE(trickle);
  auto start = Clock::now();
  std::string line = "GET /api/ip HTTP/1.1\r\nX-Slow: ";
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = !trickle->send(std::string(1, line[i % line.size()])) || trickle->waitForClose(100ms);
  }
  double trickled = secondsSince(start);
  EXPECT_TRUE(closed || trickle->waitForClose(3s));
  EXPECT_GT(trickled, 0.7);
  EXPECT_LT(trickled, 3.5);

  // A body that stops coming.
  auto body = connect();
  ASSERT_TRUE(body);
  start = Clock::now();
  body->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(body->waitForClose(5s));
  EXPECT_GT(secondsSince(start), 0.7);

  // Between requests the idle timeout counts, not the header timeout.
  auto idle = connect();
  ASSERT_TRUE(idle);
  idle->send(requestText("GET", "/api/ip"));
  ASSERT_TRUE(idle->readReply(10s));
  std::this_thread::sleep_for(1500ms);
  idle->send(requestText("GET", "/api/ip"));
  ASSERT_TRUE(idle->readReply(10s));
  start = Clock::now();
  EXPECT_TRUE(idle->waitForClose(8s));
  double waited = secondsSince(start);
  EXPECT_GT(waited, 2.5);
  EXPECT_LT(waited, 6);
  EXPECT_EQ(handled_, 0);
}

// The write timeout bounds each wait for the client to take more of a
// reply, not the whole reply: a large reply to a slow but steady reader
// goes out whole, a client that stops reading is cut after the write
// timeout, and one that reads past the reply timeout is cut there.
TEST_F(TransportTest, TheWriteTimeoutIsBetweenWritesAndTheReplyTimeoutBoundsTheWhole) {
  // A write waits until the client has taken about half of the kernel's
  // send buffer (some MiB on loopback): the client below takes that well
  // within the write timeout, the whole reply well beyond it.
  const std::string big(16 * 1024 * 1024, 'x');
  auto bigRouter = [&] {
    server::Router router = baseRouter();
    router.add("/big", [&big](const HttpRequest&, Reply reply) {
      reply(HttpResponse{200, {}, big});
    });
    return router;
  };
  auto waitUntilNoConnection = [this](std::chrono::seconds limit) {
    auto start = Clock::now();
    while (server_->openConnections() > 0 && Clock::now() - start < limit) {
      std::this_thread::sleep_for(10ms);
    }
    return server_->openConnections() == 0;
  };
  server::TransportLimits limits;
  limits.writeTimeout = 3s;
  startServer(bigRouter(), limits);

  // 16 KiB every 5 ms, about 3 MB/s: the reply takes several seconds.
  auto slow = connect();
  ASSERT_TRUE(slow);
  slow->setReadPace(16384, 5ms);
  auto start = Clock::now();
  slow->send(requestText("GET", "/big"));
  auto reply = slow->readReply(120s);
  ASSERT_TRUE(reply) << "cut after " << secondsSince(start) << " s";
  EXPECT_EQ(reply->body.size(), big.size());
  slow.reset();
  ASSERT_TRUE(waitUntilNoConnection(10s));

  // A client that reads nothing: cut once the buffers between are full.
  auto stalled = connect();
  ASSERT_TRUE(stalled);
  stalled->send(requestText("GET", "/big"));
  start = Clock::now();
  EXPECT_TRUE(waitUntilNoConnection(30s));
  EXPECT_GT(secondsSince(start), 2.0);
  EXPECT_FALSE(stalled->readReply(10s)) << "a reply cut short is not a whole one";
  stalled.reset();
  server_->stop();

  // Reading steadily, but the whole reply is due within 1 s.
  limits.replyTimeout = 1s;
  startServer(bigRouter(), limits);
  auto steady = connect();
  ASSERT_TRUE(steady);
  steady->setReadPace(16384, 5ms);
  start = Clock::now();
  steady->send(requestText("GET", "/big"));
  EXPECT_FALSE(steady->readReply(60s));
  EXPECT_GT(secondsSince(start), 0.7);
  EXPECT_LT(secondsSince(start), 30);
}

TEST_F(TransportTest, SlowHeadersOnManyConnectionsDoNotHoldUpOthers) {
  server::TransportLimits limits;
  limits.headerTimeout = 120s;               // longer than the setup takes on a loaded machine
  startServer(baseRouter(), limits, {}, 1);  // one I/O thread for everyone
  std::vector<std::unique_ptr<TestConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    auto connection = connect();
    ASSERT_TRUE(connection);
    connection->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le");
    slow.push_back(std::move(connection));
  }
  // And a few that never start the TLS handshake at all.
  std::vector<std::unique_ptr<TestConnection>> silent;
  for (int i = 0; i < 50; ++i) {
    std::string why;
    silent.push_back(TestConnection::plain("127.0.0.1", port_, &why));
  }
  auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    auto reply = get("/api/ip");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_LT(secondsSince(start), 5);
  EXPECT_GE(server_->openConnections(), 200u);
}

TEST_F(TransportTest, ConnectionsOverTheLimitAreClosedAtOnce) {
  server::TransportLimits limits;
  limits.maxConnections = 3;
  startServer(baseRouter(), limits);
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect());
  for (auto& connection : held) ASSERT_TRUE(connection);
  std::string why;
  TlsOptions options;
  options.caFile = certificates_->caFile();
  EXPECT_FALSE(TestConnection::tls("127.0.0.1", port_, options, &why));
  // The held ones still work.
  held[0]->send(requestText("GET", "/api/ip"));
  EXPECT_TRUE(held[0]->readReply(10s));
  // Once one closes, there is room again.
  held.pop_back();
  std::unique_ptr<TestConnection> again;
  for (int i = 0; i < 50 && !again; ++i) {
    std::this_thread::sleep_for(50ms);
    again = TestConnection::tls("127.0.0.1", port_, options, &why);
  }
  EXPECT_TRUE(again);
  EXPECT_NE(metrics_.prometheusText().find("netcheck_refused_connections_total "),
            std::string::npos);
}

TEST_F(TransportTest, ForwardedForIsBelievedFromTrustedPeersOnly) {
  struct Case {
    std::vector<std::string> trusted;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  } cases[] = {
      {{}, {{"X-Forwarded-For", "203.0.113.5"}}, "127.0.0.1"},
      {{"10.0.0.0/8"}, {{"X-Forwarded-For", "203.0.113.5"}}, "127.0.0.1"},
      {{"127.0.0.0/8"}, {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      {{"127.0.0.0/8"}, {}, "127.0.0.1"},
      {{"127.0.0.0/8", "10.0.0.0/8"},
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.5"}, {"X-Forwarded-For", "10.1.1.1"}},
       "203.0.113.5"},
      {{"127.0.0.0/8"}, {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
  };
  for (const Case& c : cases) {
    std::vector<server::IPPrefix> trusted;
    for (const std::string& text : c.trusted) trusted.push_back(*server::parsePrefix(text));
    startServer(baseRouter(), {}, trusted);
    auto reply = get("/api/ip", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"ip":")" + c.ip + R"("})");
    server_->stop();
    server_.reset();
  }
}

// A request came over HTTPS when the listener is TLS, or when a trusted
// proxy in front of a plain listener says so; an untrusted peer cannot.
TEST_F(TransportTest, OverHttpsFromTlsOrATrustedProxysForwardedProto) {
  struct Case {
    bool plain;
    std::vector<std::string> trusted;
    std::vector<std::pair<std::string, std::string>> headers;
    bool overHttps;
  } cases[] = {
      {false, {}, {}, true},
      {false, {}, {{"X-Forwarded-Proto", "http"}}, true},
      {true, {}, {}, false},
      {true, {}, {{"X-Forwarded-Proto", "https"}}, false},
      {true, {"10.0.0.0/8"}, {{"X-Forwarded-Proto", "https"}}, false},
      {true, {"127.0.0.0/8"}, {}, false},
      {true, {"127.0.0.0/8"}, {{"X-Forwarded-Proto", "http"}}, false},
      {true, {"127.0.0.0/8"}, {{"X-Forwarded-Proto", "https"}}, true},
      {true, {"127.0.0.0/8"}, {{"x-forwarded-proto", " HTTPS , http"}}, true},
  };
  for (const Case& c : cases) {
    std::vector<server::IPPrefix> trusted;
    for (const std::string& text : c.trusted) trusted.push_back(*server::parsePrefix(text));
    server::Router router = baseRouter();
    router.add("/scheme", [](const HttpRequest& request, Reply reply) {
      reply(HttpResponse{200, {}, request.overHttps ? "https" : "http"});
    });
    plainHttp_ = c.plain;
    startServer(std::move(router), {}, trusted);
    auto reply = get("/scheme", c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.overHttps ? "https" : "http")
        << (c.plain ? "plain" : "tls") << ", " << c.trusted.size() << " trusted, "
        << c.headers.size() << " headers";
    server_->stop();
    server_.reset();
  }
}

TEST_F(TransportTest, ReloadedCertificateServesNewConnectionsWhileOldOnesKeepWorking) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nc-reload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  certFile_ = (dir / "cert.pem").string();
  keyFile_ = (dir / "key.pem").string();
  auto install = [&](const tlstest::CertificatePair& pair) {
    std::filesystem::copy_file(pair.certFile, certFile_,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(pair.keyFile, keyFile_,
                               std::filesystem::copy_options::overwrite_existing);
  };
  install(certificates_->server());
  startServer(baseRouter());
  auto old = connect();
  ASSERT_TRUE(old);
  EXPECT_NE(old->peerSubject().find("report.netcheck.example"), std::string::npos);

  install(certificates_->otherHost());
  EXPECT_EQ(tls_->reload(), "");
  TlsOptions other;
  other.caFile = certificates_->caFile();
  other.serverName = "other.netcheck.example";
  auto fresh = connect(other);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->peerSubject().find("other.netcheck.example"), std::string::npos);
  old->send(requestText("GET", "/api/ip"));
  auto reply = old->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // A broken file keeps the context in use.
  std::ofstream(keyFile_, std::ios::trunc) << "not a key\n";
  EXPECT_NE(tls_->reload().find(keyFile_), std::string::npos);
  EXPECT_TRUE(connect(other));
  std::filesystem::remove_all(dir);
}

TEST_F(TransportTest, BlockingHandlersRunOffTheIOThread) {
  server::Router router = baseRouter();
  router.add(
      "/slow",
      [](const HttpRequest&, Reply reply) {
        std::this_thread::sleep_for(1500ms);
        reply(HttpResponse{200, {}, "slow"});
      },
      server::RunOn::kBlockingPool);
  startServer(std::move(router), {}, {}, 1);
  auto slow = connect();
  ASSERT_TRUE(slow);
  slow->send(requestText("GET", "/slow"));
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  auto quick = get("/api/ip");
  ASSERT_TRUE(quick);
  EXPECT_LT(secondsSince(start), 1.0);
  auto reply = slow->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "slow");
}


// Connections are dealt out in turn to the I/O threads, and each keeps its
// thread: all of a connection's requests are handled there.
TEST_F(TransportTest, ConnectionsAreDealtOutOverTheIOThreadsAndKeepTheirs) {
  constexpr int kThreads = 3;
  std::mutex mutex;
  std::map<std::thread::id, std::string> names;
  server::Router router = baseRouter();
  router.add("/thread", [&](const HttpRequest&, Reply reply) {
    std::lock_guard lock(mutex);
    auto [entry, added] = names.emplace(std::this_thread::get_id(), "");
    if (added) entry->second = "thread " + std::to_string(names.size());
    reply(HttpResponse{200, {}, entry->second});
  });
  startServer(std::move(router), {}, {}, kThreads);

  std::vector<std::unique_ptr<TestConnection>> connections;
  for (int i = 0; i < 2 * kThreads; ++i) {
    connections.push_back(connect());
    ASSERT_TRUE(connections.back());
  }
  std::set<std::string> used;
  for (auto& connection : connections) {
    std::string first;
    for (int request = 0; request < 3; ++request) {
      connection->send(requestText("GET", "/thread"));
      auto reply = connection->readReply(10s);
      ASSERT_TRUE(reply);
      if (request == 0) first = reply->body;
      EXPECT_EQ(reply->body, first) << "a connection moved to another thread";
    }
    used.insert(first);
  }
  EXPECT_EQ(used.size(), static_cast<std::size_t>(kThreads));
}
// A body made in pieces goes out chunked, a chunk a piece, and the
// connection then serves the next request; a piece that fails cuts the
// connection before the last chunk, so the client sees the body end early.
TEST_F(TransportTest, BodyInPiecesGoesOutChunkedAndAFailedPieceCutsIt) {
  constexpr std::size_t kPieceSize = 100000;
  server::Router router = baseRouter();
  router.add("/pieces", [](const HttpRequest& request, Reply reply) {
    bool fail = request.query("fail").has_value();
    auto made = std::make_shared<int>(0);
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.bodySource = [made, fail]() -> std::optional<std::string> {
      int n = (*made)++;
      if (fail && n == 1) return std::nullopt;
      if (n == 3) return std::string();
      return std::string(kPieceSize, static_cast<char>('a' + n));
    };
    reply(std::move(response));
  });
  startServer(std::move(router));

  auto connection = connect();
  ASSERT_TRUE(connection);
  connection->send(requestText("GET", "/pieces"));
  auto reply = connection->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->chunks, 3);
  EXPECT_FALSE(reply->hasHeader("Content-Length"));
  EXPECT_EQ(reply->body, std::string(kPieceSize, 'a') + std::string(kPieceSize, 'b') +
                             std::string(kPieceSize, 'c'));
  connection->send(requestText("GET", "/echo"));
  auto next = connection->readReply(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "0");

  auto failing = connect();
  ASSERT_TRUE(failing);
  failing->send(requestText("GET", "/pieces?fail=1"));
  EXPECT_FALSE(failing->readReply(10s).has_value());
  EXPECT_TRUE(failing->waitForClose(5s));

  auto head = connect();
  ASSERT_TRUE(head);
  head->send(requestText("HEAD", "/pieces"));
  auto headReply = head->readReply(10s, true);
  ASSERT_TRUE(headReply);
  EXPECT_EQ(headReply->status, 200);
  EXPECT_EQ(headReply->header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(head->waitForClose(5s));
}

TEST_F(TransportTest, ShutdownAnswersWhatIsInFlightAndClosesTheRest) {
  std::promise<void> entered;
  server::Router router = baseRouter();
  router.add("/held", [&entered](const HttpRequest&, Reply reply) {
    entered.set_value();
    std::thread([reply] {
      std::this_thread::sleep_for(800ms);
      reply(HttpResponse{200, {}, "done"});
    }).detach();
  });
  startServer(std::move(router));
  auto idle = connect();
  auto busy = connect();
  ASSERT_TRUE(idle && busy);
  busy->send(requestText("GET", "/held"));
  entered.get_future().wait_for(10s);

  server_->beginShutdown();
  EXPECT_TRUE(idle->waitForClose(5s));
  auto reply = busy->readReply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(server_->waitUntilClosed(10s));
  std::string why;
  EXPECT_FALSE(TestConnection::plain("127.0.0.1", port_, &why));
}

}  // namespace
}  // namespace netcheck::testing
