// Times the Release netcheck binary inside a network namespace with instant
// local peers, next to the same job done by hand with standard tools
// (by_hand.sh) and the floor (netstat alone). Run it through bench/run.sh.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "fake_dns/fake_dns_server.h"
#include "network_namespace.h"
#include "sample_stats.h"
#include "timed_child.h"
#include "tls_server/test_certificates.h"
#include "tls_server/tls_test_server.h"

namespace netcheck::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::NetworkNamespace;

// The nameserver and the report server both listen on addresses added to the namespace's loopback;
// the report host name reaches kReportAddress through the namespace's hosts file, not through DNS.
constexpr const char* kDNSAddress = "198.51.100.53";
constexpr const char* kReportAddress = "198.51.100.80";
constexpr const char* kPublicIP = "203.0.113.9";
// These are the fake nameserver's answers for kProbeDomain; worstCase withholds one of the two
// types and answerBoth restores them.
constexpr const char* kAnswerA = "112.0.0.139";
constexpr const char* kAnswerAAAA = "2001:db8::c612:1";
// kSchoolLine is given on standard input to each netcheck and by_hand.sh run, and kAccepted must
// appear in netcheck's output for a run to count.
constexpr const char* kSchoolLine = "清华大学\n";
constexpr const char* kAccepted = "上报成功";
// A run that reports timedOut after this limit counts as failed.
const std::chrono::seconds kRunLimit(30);

// Set by the SIGINT and SIGTERM handlers in main; the measuring loops check it between runs, so an
// interrupted bench still prints what it has and tears down.
std::atomic<bool> interrupted{false};

struct Options {
  // parseOptions clamps runs to at least 1 and worstRuns to at least 0; a worstRuns of 0 skips the
  // unanswered-query runs and their targets.
  int runs = 40;
  int worstRuns = 3;
  std::string netcheck = NETCHECK_BINARY;
  std::string bundled;  // a second build timed side by side, e.g. the bundled-library one
  std::string script = BY_HAND_SCRIPT;
  bool systemTrustStore = true;      // the host's CA bundle plus the test CA, as on a real machine
  std::vector<std::string> profile;  // run netcheck once under this command instead
};

void usage() {
  std::cerr
      << "usage: netcheck_bench [--runs N] [--worst-runs N] [--netcheck PATH] [--bundled PATH]\n"
         "                      [--script PATH] [--trust-store system|test-ca]\n"
         "                      [--profile 'CMD ARGS...']\n";
}

// Returns false on an unknown flag, a --trust-store other than the two accepted names, or a
// --profile with no words; main then prints usage and exits 2. Paths are made absolute against the
// current directory.
bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as the flag's value, or yields an empty string when the flag is
    // last; atoi then gives 0, so a bare --runs becomes 1.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--runs") {
      o.runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--worst-runs") {
      o.worstRuns = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--netcheck") {
      o.netcheck = fs::absolute(value()).string();
    } else if (a == "--bundled") {
      o.bundled = fs::absolute(value()).string();
    } else if (a == "--script") {
      o.script = fs::absolute(value()).string();
    } else if (a == "--trust-store") {
      std::string v = value();
      if (v != "system" && v != "test-ca") return false;
      o.systemTrustStore = v == "system";
    } else if (a == "--profile") {
      // The command is split on whitespace only, so a quoted argument containing spaces becomes
      // several words.
      std::istringstream words(value());
      std::string w;
      while (words >> w) o.profile.push_back(w);
      if (o.profile.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The host name of the compiled report server URL.
std::string serverHost() {
  std::string url(kServerBaseURL);
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string serverRoot() {
  // Trailing slashes are stripped, so a//b// becomes a//b.
  std::string url(kServerBaseURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A name containing a slash is returned as is; otherwise the first executable match in the fixed
// directory list wins, and with none the bare name comes back.
std::string pathLookup(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"}) {
    std::string candidate = std::string(dir) + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The OpenSSL name hash of a certificate, for its CA-path link.
std::string subjectHash(const std::string& pem) {
  // The trailing newline is trimmed so the hash can form the file name hash.0 used by OpenSSL's
  // hashed CA-directory lookup; empty output gives an empty hash.
  auto r = testing::runProcess({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", pem},
                               std::nullopt, std::chrono::seconds(10));
  std::string hash = r.out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

// /etc/ssl inside: either only the test CA, or what this host has (its
// openssl.cnf, its hashed CA directory and its bundle) with the test CA added.
void writeTrustStore(NetworkNamespace& ns, const std::string& caFile, bool system) {
  // In test-CA-only mode just the bundle and the hash link are written, so nothing from the host
  // is trusted inside.
  std::string testCA = fileText(caFile);
  if (!system) {
    ns.writeEtcFile("ssl/certs/ca-certificates.crt", testCA);
    ns.writeEtcFile("ssl/certs/" + subjectHash(caFile) + ".0", testCA);
    return;
  }
  ns.writeEtcFile("ssl/certs/ca-certificates.crt",
                  fileText("/etc/ssl/certs/ca-certificates.crt") + testCA);
  if (fs::exists("/etc/ssl/openssl.cnf")) {
    ns.writeEtcFile("ssl/openssl.cnf", fileText("/etc/ssl/openssl.cnf"));
  }
  // Host entries are copied next to the bundle written above; every error is ignored through the
  // shared error_code.
  fs::path certs = fs::path("/etc/netns") / ns.name() / "ssl/certs";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/etc/ssl/certs", ignored)) {
    fs::path target = certs / entry.path().filename();
    // A name already present is skipped, which keeps the bundle with the test CA appended;
    // symlink_status makes even a dangling link count as present.
    if (fs::exists(fs::symlink_status(target))) continue;
    if (entry.is_symlink()) {
      // Links are recreated with the same link text rather than followed.
      fs::create_symlink(fs::read_symlink(entry.path()), target, ignored);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target, ignored);
    }
  }
  std::string hash = subjectHash(caFile);
  // The test CA's hash link goes in last; if the host already has a file under that name,
  // copy_file fails into ignored and the host file stays.
  if (!hash.empty()) fs::copy_file(caFile, certs / (hash + ".0"), ignored);
}

// One command's samples, one entry per kept run: wall and CPU time in ms, peak RSS in KB, and the
// TLS handshakes the server saw. netstat leaves handshakes empty.
struct Series {
  std::string name;
  std::vector<double> wall, cpu, rss;
  std::vector<int> handshakes;
};

// Prints run count, wall median, p90, min, max, CPU median, RSS median and max, then the smallest
// and largest handshake count as lo..hi when there are any.
void printRow(const Series& s) {
  Summary w = summarize(s.wall), c = summarize(s.cpu), m = summarize(s.rss);
  std::printf("%-12s %5zu %9.2f %9.2f %9.2f %9.2f %9.2f %10.0f %10.0f", s.name.c_str(),
              s.wall.size(), w.median, w.p90, w.min, w.max, c.median, m.median, m.max);
  if (!s.handshakes.empty()) {
    int lo = s.handshakes[0], hi = s.handshakes[0];
    for (int h : s.handshakes) {
      lo = std::min(lo, h);
      hi = std::max(hi, h);
    }
    std::printf("  %d..%d", lo, hi);
  }
  std::printf("\n");
}

// canonical follows symlinks, so a library link reports the size of the file it points to; any
// error gives 0.
std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(fs::canonical(path, ec), ec);
  return ec ? 0 : size;
}

// The binary's size and its dynamic dependencies (as ldd resolves them).
void printSizes(const std::string& binary) {
  std::printf("\nbinary %s: %ju bytes\n", binary.c_str(), sizeOf(binary));
  auto r = testing::runProcess({"/usr/bin/ldd", binary}, std::nullopt, std::chrono::seconds(10));
  std::istringstream lines(r.out);
  std::string line;
  std::uintmax_t total = 0;
  int count = 0;
  // A line without a slash carries no file path and is skipped; the path runs from the first slash
  // to the next space, or to the line's end when there is none.
  while (std::getline(lines, line)) {
    std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash, line.find(' ', slash) - slash);
    std::uintmax_t size = sizeOf(path);
    total += size;
    ++count;
    std::printf("  %-48s %10ju\n", path.c_str(), size);
  }
  std::printf("dynamic dependencies: %d libraries, %ju bytes\n", count, total);
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {}

  // Builds the namespace's network: loopback addresses for both servers, a veth with a default
  // route, a resolv.conf naming the fake nameserver, and a hosts entry for the report host. The
  // servers start from runInside so they bind inside the namespace, after their addresses exist,
  // and view_ is taken last.
  bool setUp() {
    certificates_ = std::make_unique<tlstest::TestCertificates>();
    ns_ = std::make_unique<NetworkNamespace>("bench");
    ns_->ip(std::string("addr add ") + kDNSAddress + "/32 dev lo");
    ns_->ip(std::string("addr add ") + kReportAddress + "/32 dev lo");
    ns_->addVeth("en0");
    ns_->ip("addr add 198.51.100.5/24 dev en0");
    ns_->ip("link set en0 up");
    ns_->ip("route add default via 198.51.100.1 dev en0");
    ns_->writeEtcFile("resolv.conf", std::string("nameserver ") + kDNSAddress + "\n");
    ns_->writeEtcFile(
        "hosts", std::string("127.0.0.1 localhost\n") + kReportAddress + " " + serverHost() + "\n");
    writeTrustStore(*ns_, certificates_->caFile(), options_.systemTrustStore);

    server_ = std::make_unique<tlstest::TlsTestServer>(certificates_->server());
    server_->setReply("/api/ip",
                      tlstest::Reply::json(200, std::string(R"({"ip":")") + kPublicIP + R"("})"));
    // Called on the server's threads, so each submission time is appended under mutex_; measure
    // counts submissions from this list and worstCase also times them.
    server_->setHandler("/api/client_submit", [this](const tlstest::RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mutex_);
      submittedAt_.push_back(Clock::now());
      return tlstest::Reply::text(200, "ok");
    });
    dns_ = std::make_unique<fakedns::FakeDNSServer>(kDNSAddress, 53);
    // Both record types are answered before the nameserver starts, so the first runs see normal
    // DNS.
    answerBoth();
    ns_->runInside([&] {
      server_->start(kReportAddress, 443);
      dns_->start();
    });
    view_ = viewOf(ns_->name());
    return true;
  }

  void tearDown() {
    if (server_) server_->stop();
    server_.reset();
    dns_.reset();
    ns_.reset();
    certificates_.reset();
  }

  // wrapper goes in front of the binary in argv, as for the profile command; an empty binary means
  // options_.netcheck.
  TimedRun runNetcheck(const std::vector<std::string>& wrapper = {},
                       const std::string& binary = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(binary.empty() ? options_.netcheck : binary);
    // Every netcheck run gets kSchoolLine on standard input, a short PATH and kRunLimit.
    return runTimed(view_, argv, kSchoolLine, {"PATH=/usr/bin:/bin"}, kRunLimit);
  }
  TimedRun runScript() {
    // The script gets the server root and the probe domain through its environment, and a PATH
    // that also covers the sbin directories.
    return runTimed(view_, {"/bin/sh", options_.script}, kSchoolLine,
                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SERVER_URL=" + serverRoot(),
                     "PROBE_DOMAIN=" + std::string(kProbeDomain)},
                    kRunLimit);
  }
  TimedRun runFloor() {
    // netstat's routing-table listing, with no input, is the floor that the other commands are
    // compared against.
    return runTimed(view_, {"/usr/bin/netstat", "-rn", "-f", "inet"}, "", {"PATH=/usr/bin:/bin"},
                    kRunLimit);
  }

  // Runs netcheck once under the profile command, with its first word resolved through pathLookup;
  // parseOptions ensures there is one. The exit code returned is that of the wrapper.
  int profile() {
    std::vector<std::string> wrapper = options_.profile;
    wrapper[0] = pathLookup(wrapper[0]);
    TimedRun r = runNetcheck(wrapper);
    std::printf("exit %d, %.2f ms wall, %.2f ms cpu, %ld KB peak (of the wrapper and netcheck)\n",
                r.exitCode, r.wallMs, r.cpuMs, r.maxRssKB);
    std::printf("--- standard output:\n");
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::printf("--- standard error:\n");
    std::fwrite(r.err.data(), 1, r.err.size(), stdout);
    return r.exitCode;
  }

  // Commands are numbered 0 netcheck, 1 by_hand.sh, 2 netstat and 3 the bundled build; commands
  // limits the rotation to the first three when no bundled build was given.
  int measure() {
    Series netcheck, script, floor, bundled;
    netcheck.name = "netcheck";
    script.name = "by_hand.sh";
    floor.name = "netstat";
    bundled.name = "bundled";
    const bool withBundled = !options_.bundled.empty();
    const int commands = withBundled ? 4 : 3;
    std::vector<int> scriptHandshakes;
    int failures = 0;
    // Handshakes and submissions are read before and after the run, so the differences belong to
    // this run alone, since runs never overlap.
    auto one = [&](int which, bool keep) {
      int handshakesBefore = server_->handshakes();
      std::size_t submitsBefore = submitted();
      TimedRun r = which == 0   ? runNetcheck()
                   : which == 1 ? runScript()
                   : which == 2 ? runFloor()
                                : runNetcheck({}, options_.bundled);
      int handshakes = server_->handshakes() - handshakesBefore;
      std::size_t submits = submitted() - submitsBefore;
      bool ok = !r.timedOut && r.exitCode == 0;
      if (which == 0 || which == 3) {
        // A netcheck build must print kAccepted and cause exactly one submission; the script must
        // cause exactly one submission; netstat only has to exit 0 in time.
        ok = ok && r.out.find(kAccepted) != std::string::npos && submits == 1;
      }
      if (which == 1) ok = ok && submits == 1;
      if (!ok) {
        ++failures;
        std::fprintf(stderr, "run of %s failed (exit %d, timed out %d, submits %zu):\n%s\n%s\n",
                     which == 0   ? "netcheck"
                     : which == 1 ? "by_hand.sh"
                     : which == 2 ? "netstat"
                                  : "bundled",
                     r.exitCode, r.timedOut, submits, r.out.c_str(), r.err.c_str());
        // A failed run is counted even during warm-up, but its figures are never kept.
        return;
      }
      if (!keep) return;
      Series& s = which == 0 ? netcheck : which == 1 ? script : which == 2 ? floor : bundled;
      s.wall.push_back(r.wallMs);
      s.cpu.push_back(r.cpuMs);
      s.rss.push_back(static_cast<double>(r.maxRssKB));
      // netstat contacts no server, so its handshake list stays empty and printRow shows no range
      // for it.
      if (which != 2) s.handshakes.push_back(handshakes);
    };
    // Warm the page cache and the server's threads first.
    for (int which = 0; which < commands; ++which) {
      for (int i = 0; i < 2; ++i) one(which, false);
    }
    // Interleaved, in a rotating order, so drift in the machine's load falls on all of them.
    for (int i = 0; i < options_.runs && !interrupted; ++i) {
      // With three commands, round 0 runs 0,1,2, round 1 runs 1,2,0 and round 2 runs 2,0,1, so
      // each command takes each position once every three rounds.
      for (int k = 0; k < commands; ++k) one((i + k) % commands, true);
    }

    std::printf("\n%d interleaved runs each, trust store: %s\n", options_.runs,
                options_.systemTrustStore ? "host CA bundle + test CA" : "test CA only");
    std::printf("%-12s %5s %9s %9s %9s %9s %9s %10s %10s  %s\n", "command", "runs", "wall med",
                "wall p90", "wall min", "wall max", "cpu med", "rss med KB", "rss max KB",
                "TLS handshakes/run");
    printRow(netcheck);
    printRow(script);
    printRow(floor);
    if (withBundled) printRow(bundled);

    Summary n = summarize(netcheck.wall), s = summarize(script.wall), f = summarize(floor.wall);
    // ratio is 0 when the script's median is 0, as it is when the script has no kept runs.
    double ratio = s.median > 0 ? n.median / s.median : 0;
    double overFloor = n.median - f.median;
    std::printf("\nnetcheck / by_hand.sh (medians): %.3f\n", ratio);
    std::printf("netcheck - netstat (medians): %.2f ms\n", overFloor);

    double rssMax = summarize(netcheck.rss).max;
    bool oneHandshake = !netcheck.handshakes.empty();
    // True only if netcheck has kept runs and each of them saw exactly one handshake.
    for (int h : netcheck.handshakes) oneHandshake = oneHandshake && h == 1;

    WorstCase worstAAAA, worstA;
    // These cases come after the interleaved runs, because neverAnswer changes the nameserver that
    // every command uses.
    if (options_.worstRuns > 0 && !interrupted) {
      worstAAAA = worstCase(fakedns::kTypeAAAA);
      worstA = worstCase(fakedns::kTypeA);
    }
    failures += worstAAAA.failures + worstA.failures;

    printSizes(options_.netcheck);

    std::printf("\ntargets:\n");
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("  whole run <= 1/3 of by_hand.sh:    %.3f       %s\n", ratio,
                verdict(ratio <= 1.0 / 3.0));
    std::printf("  whole run within 15 ms of netstat:  %.2f ms    %s\n", overFloor,
                verdict(overFloor <= 15.0));
    // 12 * 1024 is 12 MB expressed in the KB that the RSS samples use.
    std::printf("  peak memory < 12 MB:                %.0f KB    %s\n", rssMax,
                verdict(rssMax < 12 * 1024));
    std::printf("  exactly one TLS handshake per run:  %s\n", verdict(oneHandshake));
    if (options_.worstRuns > 0) {
      std::printf("  probe with AAAA unanswered <= 5 s:  max %.0f ms  %s\n", worstAAAA.probeMax,
                  verdict(worstAAAA.probeMax > 0 && worstAAAA.probeMax <= 5000));
      std::printf("  probe with A unanswered <= 5 s:     max %.0f ms  %s\n", worstA.probeMax,
                  verdict(worstA.probeMax > 0 && worstA.probeMax <= 5000));
    }
    if (withBundled) {
      Summary bw = summarize(bundled.wall), bc = summarize(bundled.cpu);
      Summary nc = summarize(netcheck.cpu);
      Summary br = summarize(bundled.rss), nr = summarize(netcheck.rss);
      bool bundledOneHandshake = !bundled.handshakes.empty();
      for (int h : bundled.handshakes) bundledOneHandshake = bundledOneHandshake && h == 1;
      double bundledOverFloor = bw.median - f.median;
      std::printf("\ntargets of the bundled build:\n");
      std::printf("  whole run within 15 ms of netstat:  %.2f ms    %s\n", bundledOverFloor,
                  verdict(bundledOverFloor <= 15.0));
      std::printf("  peak memory < 12 MB:                %.0f KB    %s\n", br.max,
                  verdict(br.max < 12 * 1024));
      std::printf("  exactly one TLS handshake per run:  %s\n", verdict(bundledOneHandshake));
      // The bundled build is judged against the system build's figures from the same interleaved
      // rounds.
      std::printf("  wall median <= system build's:      %.2f / %.2f ms  %s\n", bw.median, n.median,
                  verdict(bw.median <= n.median));
      std::printf("  wall p90 <= system build's:         %.2f / %.2f ms  %s\n", bw.p90, n.p90,
                  verdict(bw.p90 <= n.p90));
      std::printf("  cpu median <= system build's:       %.2f / %.2f ms  %s\n", bc.median,
                  nc.median, verdict(bc.median <= nc.median));
      std::printf("  rss median <= system build's:       %.0f / %.0f KB  %s\n", br.median,
                  nr.median, verdict(br.median <= nr.median));
      printSizes(options_.bundled);
    }
    if (failures > 0) std::printf("\n%d runs FAILED (see standard error)\n", failures);
    return failures == 0 ? 0 : 1;
  }

 private:
  // probeMax is the longest probe time in ms; failures counts runs that timed out, exited
  // non-zero, did not submit exactly once or had no probe time.
  struct WorstCase {
    double probeMax = 0;
    int failures = 0;
  };

  void answerBoth() {
    dns_->answerA(kProbeDomain, {kAnswerA});
    dns_->answerAAAA(kProbeDomain, {kAnswerAAAA});
  }

  // Locked because the report server's threads append to submittedAt_ while runs are in progress.
  std::size_t submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submittedAt_.size();
  }

  // Runs with one query type never answered. The probe's time is from its
  // first query reaching the nameserver to the submission reaching the server
  // (only the report printing lies between the probe's end and the submission).
  WorstCase worstCase(std::uint16_t silentType) {
    WorstCase w;
    const char* name = silentType == fakedns::kTypeA ? "A" : "AAAA";
    dns_->neverAnswer(kProbeDomain, silentType);
    std::printf("\nprobe with %s never answered:\n", name);
    for (int i = 0; i < options_.worstRuns && !interrupted; ++i) {
      // start is taken before the run, so queries left over from earlier runs are filtered out of
      // dns_->queries().
      auto start = Clock::now();
      std::size_t submitsBefore = submitted();
      TimedRun r = runNetcheck();
      double probeMs = -1;
      std::size_t submits = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        submits = submittedAt_.size() - submitsBefore;
        Clock::time_point firstQuery{};
        bool seen = false;
        for (const auto& q : dns_->queries()) {
          if (q.receivedAt < start) continue;
          // Keeps the earliest query after start; queries arriving 2 ms and then 1 ms after start
          // leave firstQuery at the 1 ms one.
          if (!seen || q.receivedAt < firstQuery) firstQuery = q.receivedAt;
          seen = true;
        }
        // With exactly one new submission, submittedAt_.back() is this run's; any other count
        // leaves probeMs at -1, which fails the run.
        if (seen && submits == 1) {
          probeMs =
              std::chrono::duration<double, std::milli>(submittedAt_.back() - firstQuery).count();
        }
      }
      std::string c4;
      std::size_t at = r.out.find("结果:");
      // The line of netcheck's output starting at this marker is echoed in the run's report;
      // without the marker the column is empty.
      if (at != std::string::npos) c4 = r.out.substr(at, r.out.find('\n', at) - at);
      bool ok = !r.timedOut && r.exitCode == 0 && submits == 1 && probeMs >= 0;
      if (!ok) ++w.failures;
      // A failed run's -1 never raises probeMax above 0.
      w.probeMax = std::max(w.probeMax, probeMs);
      std::printf("  run %d: whole run %.0f ms, probe %.0f ms, %s%s\n", i + 1, r.wallMs, probeMs,
                  c4.c_str(), ok ? "" : "  FAILED");
    }
    // Restores both answers, so the next worstCase call starts with only its own type silenced.
    answerBoth();
    return w;
  }

  Options options_;
  std::unique_ptr<tlstest::TestCertificates> certificates_;
  std::unique_ptr<NetworkNamespace> ns_;
  std::unique_ptr<tlstest::TlsTestServer> server_;
  std::unique_ptr<fakedns::FakeDNSServer> dns_;
  // Taken after set-up from the namespace name and passed to every runTimed call.
  NamespaceView view_;
  std::mutex mutex_;
  // Arrival time of each submission, appended on server threads and guarded by mutex_.
  std::vector<Clock::time_point> submittedAt_;
};

}  // namespace
}  // namespace netcheck::bench

// Exits 2 for bad options or without root, 1 for failed runs or an exception during set-up or
// measuring, and otherwise with the chosen mode's status; tearDown runs in every case.
int main(int argc, char** argv) {
  using namespace netcheck::bench;
  Options options;
  if (!parseOptions(argc, argv, options)) {
    usage();
    return 2;
  }
  if (geteuid() != 0) {
    std::cerr << "netcheck_bench needs root (network namespaces)\n";
    return 2;
  }
  // The handlers only set the atomic flag; the loops stop at the next run boundary.
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });
  Bench bench(options);
  int status = 1;
  try {
    bench.setUp();
    status = options.profile.empty() ? bench.measure() : bench.profile();
  } catch (const std::exception& e) {
    std::cerr << "netcheck_bench: " << e.what() << "\n";
  }
  bench.tearDown();
  return status;
}
