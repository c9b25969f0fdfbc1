// The load-balanced deployment of deploy/nginx/netcheck.conf, as an operator
// runs it: one PostgreSQL, two `netcheck-server serve --plain-http` instances
// on the loopback of a server namespace, nginx in front of them terminating
// TLS on 443 there, and the unchanged netcheck submitting through nginx from
// a client namespace whose trust store holds the test CA.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "background_process.h"
#include "fake_dns/fake_dns_server.h"
#include "network_namespace.h"
#include "postgres_server.h"
#include "server_process.h"
#include "tls_server/test_certificates.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kClientAddress = "198.51.100.5";
constexpr const char* kNginxAddress = "198.51.100.80";
constexpr const char* kDNSAddress = "198.51.100.53";
// The instances' ports as deploy/nginx/netcheck.conf names them; they live in
// the test's own server namespace, so no other test can hold them.
const std::vector<std::string> kInstancePorts = {"8081", "8082"};

// The test's main nginx configuration around the example; PREFIX is its
// directory. One worker: its round robin then alternates strictly between the
// instances, so both are sure to store records.
constexpr const char* kNginxMain = R"(user root root;
worker_processes 1;
pid PREFIX/nginx.pid;
error_log PREFIX/error.log info;
events { worker_connections 256; }
http {
  access_log PREFIX/access.log;
  client_body_temp_path PREFIX/body;
  proxy_temp_path PREFIX/proxy;
  fastcgi_temp_path PREFIX/fastcgi;
  uwsgi_temp_path PREFIX/uwsgi;
  scgi_temp_path PREFIX/scgi;
  include PREFIX/site.conf;
}
)";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Replaces the one occurrence of `from` in `text`, or fails the test.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the example no longer contains " << from;
  text.replace(at, from.size(), to);
}

// How many lines of a request log record `path` answered with `status`.
int countRequests(const std::string& log, const std::string& path, int status) {
  int count = 0;
  std::istringstream lines(log);
  std::string line;
  std::string pathField = "\"" + path + "\"";
  std::string statusField = "\"status\":" + std::to_string(status);
  while (std::getline(lines, line)) {
    if (line.find(pathField) != std::string::npos && line.find(statusField) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

class LoadBalancerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetworkNamespace::available(&why)) GTEST_SKIP() << "load-balancer test skipped: " << why;
    if (!PostgresServer::available(&why)) GTEST_SKIP() << "load-balancer test skipped: " << why;
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "load-balancer test skipped: no " << kNginx;

    dir_ = fs::temp_directory_path() / ("netcheck-deploy-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    certificates_ = std::make_unique<tlstest::TestCertificates>();
    postgres_ = std::make_unique<PostgresServer>();
    ASSERT_TRUE(postgres_->running()) << postgres_->error();

    // Client namespace: en0 toward the server namespace, and the probe
    // domain's nameserver on its loopback. Server namespace: nginx's address.
    ns_ = std::make_unique<NetworkNamespace>("lb");
    ns_->addVeth("en0");
    ns_->ip(std::string("addr add ") + kClientAddress + "/24 dev en0");
    ns_->ip("link set en0 up");
    ns_->ip("route add default via 198.51.100.1 dev en0");
    ns_->ip(std::string("addr add ") + kDNSAddress + "/32 dev lo");
    ns_->peerIp("link set lo up");
    ns_->peerIp("addr add 198.51.100.1/24 dev p0");
    ns_->peerIp(std::string("addr add ") + kNginxAddress + "/32 dev lo");
    writeClientFiles();
    if (HasFatalFailure()) return;

    dns_ = std::make_unique<fakedns::FakeDNSServer>(kDNSAddress, 53);
    dns_->setReply("probe.netcheck.example", fakedns::kTypeA,
                   fakedns::DNSReply::records(
                       {fakedns::DNSRecord::a("probe.netcheck.example", "218.0.0.189")}));
    dns_->setReply("probe.netcheck.example", fakedns::kTypeAAAA, fakedns::DNSReply::records({}));
    ns_->runInside([&] { dns_->start(); });

    for (std::size_t i = 0; i < kInstancePorts.size(); ++i) {
      startInstance(i);
      if (HasFatalFailure()) return;
    }
    startNginx();
  }

  void TearDown() override {
    // SIGTERM: nginx's master stops its workers before it exits; a killed
    // master would leave them running in the namespace.
    if (nginx_) nginx_->stop(SIGTERM, std::chrono::seconds(10));
    nginx_.reset();
    instances_.clear();
    if (dns_) dns_->stop();
    dns_.reset();
    ns_.reset();
    postgres_.reset();
    certificates_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void writeClientFiles() {
    ns_->writeEtcFile("resolv.conf", std::string("nameserver ") + kDNSAddress + "\n");
    ns_->writeEtcFile("hosts", std::string("127.0.0.1 localhost\n") + kNginxAddress +
                                   " report.netcheck.example\n");
    std::string pem = readFile(certificates_->caFile());
    ns_->writeEtcFile("ssl/certs/ca-certificates.crt", pem);
    ProcessResult hash =
        runProcess({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", certificates_->caFile()},
                   std::nullopt, seconds(30));
    ASSERT_EQ(hash.exitCode, 0) << hash.err;
    ns_->writeEtcFile("ssl/certs/" + hash.out.substr(0, hash.out.find('\n')) + ".0", pem);
  }

  // PostgreSQL through its socket directory: a Unix socket reaches across
  // network namespaces, as it reaches a server on the same host.
  std::string databaseURL() const {
    return "postgresql:///netcheck?host=" + postgres_->directory() +
           "&port=" + std::to_string(postgres_->port()) + "&user=postgres";
  }

  std::vector<std::string> inServerNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns_->peerName()});
    return argv;
  }

  void startInstance(std::size_t i) {
    instances_.push_back(std::make_unique<ServerProcess>());
    std::string why;
    ASSERT_TRUE(instances_.back()->start(
        {"--listen", "127.0.0.1:" + kInstancePorts[i], "--plain-http", "--trusted-proxy",
         "127.0.0.1/32", "--database", databaseURL(), "--threads", "2"},
        &why, ns_->peerName()))
        << why;
  }

  // nginx with the example configuration, changed only in its certificate
  // paths, inside a minimal main configuration of the test's own.
  void startNginx() {
    std::string site = readFile(NETCHECK_NGINX_EXAMPLE);
    tlstest::CertificatePair pair = certificates_->server();
    replaceOnce(site, "/etc/netcheck-server/tls/fullchain.pem", pair.certFile);
    replaceOnce(site, "/etc/netcheck-server/tls/privkey.pem", pair.keyFile);
    std::string prefix = (dir_ / "nginx").string();
    fs::create_directories(prefix);
    writeFile(prefix + "/site.conf", site);
    std::string mainConfig(kNginxMain);
    for (std::size_t at = mainConfig.find("PREFIX"); at != std::string::npos;
         at = mainConfig.find("PREFIX")) {
      mainConfig.replace(at, 6, prefix);
    }
    writeFile(prefix + "/nginx.conf", mainConfig);
    nginx_ =
        std::make_unique<BackgroundProcess>(inServerNamespace({kNginx, "-c", prefix + "/nginx.conf",
                                                               "-p", prefix, "-g", "daemon off;"}),
                                            prefix + "/stderr.log");
    ASSERT_TRUE(nginx_->started());
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (apiIP({}).exitCode == 0) return;
      ASSERT_TRUE(nginx_->running()) << nginx_->log() << readFile(prefix + "/error.log");
      std::this_thread::sleep_for(milliseconds(100));
    }
    FAIL() << "nginx never answered: " << readFile(prefix + "/error.log");
  }

  // GET /api/ip through nginx from the client namespace, with extra headers.
  ProcessResult apiIP(const std::vector<std::string>& headers) {
    std::vector<std::string> argv = {kCurl,        "-s", "--fail",
                                     "--max-time", "5",  "https://report.netcheck.example/api/ip"};
    for (const std::string& header : headers) {
      argv.push_back("-H");
      argv.push_back(header);
    }
    return ns_->exec(argv, std::nullopt, seconds(10));
  }

  // One run of the check program as a user at that school would make it.
  ProcessResult runNetcheck(const std::string& school) {
    return ns_->exec({NETCHECK_BINARY}, school + "\n", seconds(60));
  }

  fs::path dir_;
  std::unique_ptr<tlstest::TestCertificates> certificates_;
  std::unique_ptr<PostgresServer> postgres_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::unique_ptr<fakedns::FakeDNSServer> dns_;
  std::vector<std::unique_ptr<ServerProcess>> instances_;
  std::unique_ptr<BackgroundProcess> nginx_;
};

TEST_F(LoadBalancerTest, PublicAddressIsTheClientsEvenWithAForgedHeader) {
  const std::string expected = std::string(R"({"ip":")") + kClientAddress + R"("})";
  // Plain, and with what a client might send to pose as another address:
  // nginx appends the real peer, which is what the instances believe.
  for (const std::vector<std::string>& headers :
       std::vector<std::vector<std::string>>{{},
                                             {"X-Forwarded-For: 203.0.113.66"},
                                             {"X-Forwarded-For: 127.0.0.1"},
                                             {"X-Forwarded-For: 203.0.113.66, 127.0.0.1"}}) {
    ProcessResult reply = apiIP(headers);
    ASSERT_EQ(reply.exitCode, 0) << reply.err;
    EXPECT_EQ(reply.out, expected) << (headers.empty() ? "no header" : headers[0]);
  }
  // /metrics stays with the instances' own loopback, not the world.
  ProcessResult metrics = ns_->exec({kCurl, "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "5", "https://report.netcheck.example/metrics"},
                                    std::nullopt, seconds(10));
  EXPECT_EQ(metrics.out, "404");
}

TEST_F(LoadBalancerTest, SubmissionsGoOnThroughTheOtherInstanceWhenOneStops) {
  std::vector<std::string> accepted;
  // Each round is the check program's two requests and one more /api/ip, an
  // odd number, so strict round robin sends the submissions to each
  // instance in turn.
  auto round = [&](const std::string& school) {
    ProcessResult run = runNetcheck(school);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find(std::string("NAT出口 IP:       ") + kClientAddress + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("218.0.0.189 (电信)"), std::string::npos) << run.out;
    if (run.out.find("上报成功！感谢您的配合。") != std::string::npos) {
      accepted.push_back(school);
    } else {
      ADD_FAILURE() << school << " not accepted:\n" << run.out;
    }
    EXPECT_EQ(apiIP({}).exitCode, 0);
  };

  for (int i = 1; i <= 4; ++i) round("负载均衡测试学校" + std::to_string(i));
  int firstBeforeStop = countRequests(instances_[0]->errorOutput(), "/api/client_submit", 200);
  int secondBeforeStop = countRequests(instances_[1]->errorOutput(), "/api/client_submit", 200);
  EXPECT_GE(firstBeforeStop, 1) << instances_[0]->errorOutput();
  EXPECT_GE(secondBeforeStop, 1) << instances_[1]->errorOutput();

  // The operator stops one instance (systemctl stop sends SIGTERM).
  EXPECT_EQ(instances_[0]->terminate(seconds(30)), 0) << instances_[0]->errorOutput();
  for (int i = 5; i <= 8; ++i) round("负载均衡测试学校" + std::to_string(i));
  ASSERT_EQ(accepted.size(), 8u);

  int first = countRequests(instances_[0]->errorOutput(), "/api/client_submit", 200);
  int second = countRequests(instances_[1]->errorOutput(), "/api/client_submit", 200);
  EXPECT_EQ(first, firstBeforeStop);
  EXPECT_EQ(second, secondBeforeStop + 4);
  EXPECT_EQ(first + second, 8);

  // Every accepted record is in the one database once, with the client's
  // address as the peer, not nginx's.
  std::string rows;
  ASSERT_TRUE(postgres_->sql("SELECT school || '|' || peer_ip FROM records ORDER BY id", &rows))
      << postgres_->error();
  std::map<std::string, int> stored;
  std::istringstream lines(rows);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    EXPECT_EQ(line.substr(line.find('|') + 1), kClientAddress) << line;
    ++stored[line.substr(0, line.find('|'))];
  }
  EXPECT_EQ(stored.size(), accepted.size()) << rows;
  for (const std::string& school : accepted) EXPECT_EQ(stored[school], 1) << school;
}

// The headers of a `curl -si` reply whose name is `name` (any case), values only.
std::vector<std::string> headerLines(const std::string& reply, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream lines(reply);
  std::string line;
  while (std::getline(lines, line) && line != "\r") {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) values.push_back(line.substr(colon + 2));
  }
  return values;
}

TEST_F(LoadBalancerTest, AdminCookiesAreSecureAndHstsIsSentOnceThroughNginx) {
  ProcessResult added = runServerCommand({"add-admin", "admin", "--database", databaseURL()},
                                         std::string("correct horse battery\n"));
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::string jar = (dir_ / "cookies.txt").string();
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {kCurl, "-si", "--max-time", "10", "-c", jar, "-b", jar};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ns_->exec(argv, std::nullopt, seconds(20));
  };

  // The login form through nginx: its cookie is Secure, HSTS comes once.
  ProcessResult form = curl({"https://report.netcheck.example/admin/login"});
  ASSERT_EQ(form.exitCode, 0) << form.err;
  EXPECT_EQ(headerLines(form.out, "Strict-Transport-Security"),
            std::vector<std::string>{"max-age=31536000"})
      << form.out;
  auto cookies = headerLines(form.out, "Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u) << form.out;
  EXPECT_NE(cookies[0].find("; Secure"), std::string::npos) << cookies[0];
  const std::string field = "name=\"csrf\" value=\"";
  std::size_t at = form.out.find(field);
  ASSERT_NE(at, std::string::npos) << form.out;
  at += field.size();
  std::string token = form.out.substr(at, form.out.find('"', at) - at);

  // Signing in through nginx: the session cookie is Secure too.
  ProcessResult signedIn = curl({"--data-urlencode", "user=admin", "--data-urlencode",
                                 "password=correct horse battery", "--data-urlencode",
                                 "csrf=" + token, "https://report.netcheck.example/admin/login"});
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.err;
  ASSERT_EQ(signedIn.out.rfind("HTTP/2 303", 0), 0u) << signedIn.out;
  bool sessionSeen = false;
  for (const std::string& cookie : headerLines(signedIn.out, "Set-Cookie")) {
    EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
    sessionSeen = sessionSeen || cookie.rfind("netcheck_session=", 0) == 0;
  }
  EXPECT_TRUE(sessionSeen) << signedIn.out;
  EXPECT_EQ(headerLines(signedIn.out, "Strict-Transport-Security").size(), 1u);
  // Every answer through nginx, not only the admin's.
  ProcessResult ip = curl({"https://report.netcheck.example/api/ip"});
  EXPECT_EQ(headerLines(ip.out, "Strict-Transport-Security").size(), 1u) << ip.out;

  // Plain HTTP straight to an instance, as in local testing: no Secure, no
  // HSTS. With X-Forwarded-Proto from the trusted proxy's address: Secure.
  for (bool saysHttps : {false, true}) {
    std::vector<std::string> argv = {kCurl, "-si", "--max-time", "10"};
    if (saysHttps) argv.insert(argv.end(), {"-H", "X-Forwarded-Proto: https"});
    argv.push_back("http://127.0.0.1:" + kInstancePorts[1] + "/admin/login");
    ProcessResult direct = runProcess(inServerNamespace(argv), std::nullopt, seconds(20));
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    auto set = headerLines(direct.out, "Set-Cookie");
    ASSERT_EQ(set.size(), 1u) << direct.out;
    EXPECT_EQ(set[0].find("; Secure") != std::string::npos, saysHttps) << set[0];
    EXPECT_EQ(headerLines(direct.out, "Strict-Transport-Security").size(), saysHttps ? 1u : 0u)
        << direct.out;
  }
}

}  // namespace
}  // namespace netcheck::testing
