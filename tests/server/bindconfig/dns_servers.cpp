/*
 * Brings up the two DNS servers the bind-config tests query, each as a DaemonProcess in a network
 * namespace, and provides the `digA` query helper. Each constructor writes a config file into
 * `workDir`, starts the server in the foreground, and blocks until a known line shows in its log
 * or 20 s pass. The outcome is stored in `started_` instead of failing the test. NamedInstance
 * first makes an rndc key, so that `reload` can later reach named's control channel on the IPv4
 * address, port 953.
 */
#include "dns_servers.h"

#include <gtest/gtest.h>

#include <fstream>

namespace netcheck::testing {
namespace {

// Shared by both servers: how long their startup line may take to appear in the log.
const std::chrono::seconds kStartLimit(20);

void writeText(const std::string& path, const std::string& text) {
  // Truncates, so rerunning in the same directory replaces the whole file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

NamedInstance::NamedInstance(NetworkNamespace& ns, const std::string& workDir,
                             const std::string& address, const std::string& address6,
                             const std::string& viewsDir)
    : ns_(ns), workDir_(workDir), address_(address) {
  const std::string keyFile = workDir + "/rndc.key";
  // The key is named netcheck-test; named.conf includes this file and allows that key on its
  // controls, and `reload` passes the same file to rndc.
  runOrFail({"/usr/sbin/rndc-confgen", "-a", "-k", "netcheck-test", "-c", keyFile});
  // An empty IPv6 address becomes `none`, so named then listens on IPv4 only.
  std::string listen6 = address6.empty() ? "none" : address6;
  // Every file named writes is pointed into workDir. With recursion off, it answers only from the
  // zones in the included views file, which comes last.
  writeText(workDir + "/named.conf",
            "options {\n"
            "\tdirectory \"" +
                workDir +
                "\";\n"
                "\tpid-file \"" +
                workDir +
                "/named.pid\";\n"
                "\tsession-keyfile \"" +
                workDir +
                "/session.key\";\n"
                "\tmanaged-keys-directory \"" +
                workDir +
                "\";\n"
                "\tlisten-on { " +
                address +
                "; };\n"
                "\tlisten-on-v6 { " +
                listen6 +
                "; };\n"
                "\trecursion no;\n"
                "\tdnssec-validation no;\n"
                "};\n"
                "include \"" +
                keyFile +
                "\";\n"
                "controls { inet " +
                address +
                " port 953 allow { any; } keys { \"netcheck-test\"; }; };\n"
                "include \"" +
                viewsDir + "/named.conf.netcheck\";\n");
  // -g keeps named in the foreground logging to stderr, which DaemonProcess sends to named.log.
  process_ = std::make_unique<DaemonProcess>(
      ns.name(), std::vector<std::string>{"/usr/sbin/named", "-g", "-c", workDir + "/named.conf"},
      workDir + "/named.log");
  // On timeout or early exit `started_` is false, but the process is kept and is stopped later by
  // DaemonProcess's destructor.
  started_ = process_->waitForLog(" running\n", kStartLimit);  // not "running as: ..."
}

std::string NamedInstance::reload() {
  // rndc runs inside the same namespace with the key and address that the controls clause accepts;
  // 30 s bounds a hung reload.
  ProcessResult result = ns_.exec(
      {"/usr/sbin/rndc", "-k", workDir_ + "/rndc.key", "-s", address_, "-p", "953", "reload"},
      std::nullopt, std::chrono::seconds(30));
  // A failure is recorded as a non-fatal test failure carrying rndc's output, and the method still
  // returns, with an empty text.
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  return result.exitCode == 0 ? result.out : "";
}

UnboundInstance::UnboundInstance(const std::string& netns, const std::string& workDir,
                                 const std::string& address, const std::string& stubAddress,
                                 const std::string& localAnswer) {
  // Unbound runs in the foreground without chroot or a user switch and logs to stderr, so its
  // output lands in unbound.log. do-not-query-localhost: no lets it send queries to stub servers
  // on loopback addresses.
  std::string conf =
      "server:\n"
      "\tverbosity: 1\n"
      "\tinterface: " +
      address +
      "\n"
      "\toutgoing-interface: " +
      address +
      "\n"
      "\taccess-control: 0.0.0.0/0 allow\n"
      "\taccess-control: ::/0 allow\n"
      "\tdo-daemonize: no\n"
      "\tchroot: \"\"\n"
      "\tusername: \"\"\n"
      "\tdirectory: \"" +
      workDir +
      "\"\n"
      "\tpidfile: \"" +
      workDir +
      "/unbound.pid\"\n"
      "\tuse-syslog: no\n"
      "\tlogfile: \"\"\n"
      "\tmodule-config: \"iterator\"\n"
      "\tdo-not-query-localhost: no\n"
      "\tnum-threads: 1\n";
  if (localAnswer.empty()) {
    conf += std::string("stub-zone:\n\tname: \"") + kProbeDomain +
            ".\"\n\tstub-addr: " + stubAddress + "\n";
  } else {
    conf += std::string("\tlocal-zone: \"") + kProbeDomain + ".\" static\n\tlocal-data: \"" +
            kProbeDomain + ". 300 IN A " + localAnswer + "\"\n";
  }
  writeText(workDir + "/unbound.conf", conf);
  process_ = std::make_unique<DaemonProcess>(
      netns, std::vector<std::string>{"/usr/sbin/unbound", "-d", "-c", workDir + "/unbound.conf"},
      workDir + "/unbound.log");
  started_ = process_->waitForLog("start of service", kStartLimit);
}

std::string digA(NetworkNamespace& ns, const std::string& source, const std::string& server) {
  // +short prints only the answer records, one per line; +tries=1 and +time=2 make a dead server
  // fail fast, and -b sets the query's source address.
  ProcessResult result = ns.exec({"/usr/bin/dig", "+short", "+tries=1", "+time=2", "-b", source,
                                  "@" + server, kProbeDomain, "A"},
                                 std::nullopt, std::chrono::seconds(15));
  // A dig failure is a non-fatal test failure; whatever dig printed is still returned.
  EXPECT_EQ(result.exitCode, 0) << source << " -> " << server << ": " << result.out << result.err;
  return result.out;
}

}  // namespace netcheck::testing
