/*
 * Builds a throwaway PKI in a fresh temporary directory by writing openssl config files and
 * running openssl commands through the shell. A self-signed CA signs three leaf certificates. The
 * first covers the main names plus extraNames, the second another host, and the third comes from
 * the same request as the first but has a validity period wholly in the past. The accessors return
 * path pairs into the directory, and the destructor removes it all.
 */
#include "tls_server/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tls_server/listen_socket.h"

namespace netcheck::tlstest {
namespace {

// Each key is a P-256 EC key written without a passphrase (-nodes).
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Names go into a shell command line: only characters of host names and addresses.
void checkName(const std::string& name) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789.-:*") != std::string::npos) {
    throw std::runtime_error("unusable certificate name: " + name);
  }
}

// Numeric addresses become IP entries and the rest DNS entries: {"localhost", "::1"} gives
// "DNS:localhost,IP:::1".
std::string subjectAltNames(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    checkName(name);
    if (!list.empty()) {
      list += ',';
    }
    list += (isNumericAddress(name) ? "IP:" : "DNS:") + name;
  }
  return list;
}

// CA:FALSE and the serverAuth usage make each leaf a TLS server certificate, not a CA.
std::string leafExtensions(const std::vector<std::string>& names) {
  return "subjectAltName=" + subjectAltNames(names) +
         "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature"
         "\nextendedKeyUsage=serverAuth\n";
}

}  // namespace

TestCertificates::TestCertificates(std::vector<std::string> extraNames) {
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created directory's name.
  std::string pattern = (std::filesystem::temp_directory_path() / "netcheck-pki-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  directory_ = pattern;

  // extraNames are appended after the fixed names and pass through the same character check, which
  // throws on anything outside it.
  std::vector<std::string> mainNames = {"report.netcheck.example", "localhost", "127.0.0.1", "::1"};
  mainNames.insert(mainNames.end(), extraNames.begin(), extraNames.end());
  writeFile(directory_ + "/server.ext", leafExtensions(mainNames));
  writeFile(directory_ + "/other.ext", leafExtensions({"other.netcheck.example"}));
  // `openssl ca` is the one command that can back-date a certificate.
  writeFile(directory_ + "/ca.cnf",
            "[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = index.txt\n"
            "new_certs_dir = .\ncertificate = ca.pem\nprivate_key = ca.key\nserial = serial\n"
            "default_md = sha256\npolicy = any\nunique_subject = no\n"
            "[any]\ncommonName = supplied\n[leaf]\n" +
                leafExtensions(mainNames));
  writeFile(directory_ + "/index.txt", "");
  // openssl ca reads the next serial from this file and records issued certificates in index.txt,
  // so both files must exist beforehand.
  writeFile(directory_ + "/serial", "1000\n");

  // The CA comes first because every later signing step reads ca.pem and ca.key.
  run(std::string("openssl req -x509 ") + kNewKey +
      " -keyout ca.key -out ca.pem -days 7 -subj '/CN=netcheck test CA'"
      " -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  run(std::string("openssl req ") + kNewKey +
      " -keyout server.key -out server.csr -subj '/CN=report.netcheck.example'");
  run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1"
      " -days 7 -extfile server.ext -out server.pem");
  run(std::string("openssl req ") + kNewKey +
      " -keyout other.key -out other.csr -subj '/CN=other.netcheck.example'");
  run("openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -set_serial 2"
      " -days 7 -extfile other.ext -out other.pem");
  // The expired certificate reuses server.csr, so it pairs with server.key; its extensions come
  // from the [leaf] section of ca.cnf.
  run("openssl ca -batch -config ca.cnf -extensions leaf -in server.csr -out expired.pem"
      " -startdate 20200101000000Z -enddate 20200102000000Z -notext");
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

CertificatePair TestCertificates::server() const {
  return {directory_ + "/server.pem", directory_ + "/server.key"};
}

CertificatePair TestCertificates::otherHost() const {
  return {directory_ + "/other.pem", directory_ + "/other.key"};
}

CertificatePair TestCertificates::expired() const {
  // Uses the same key as server(), since expired.pem was issued for server.csr.
  return {directory_ + "/expired.pem", directory_ + "/server.key"};
}

void TestCertificates::run(const std::string& command) const {
  std::string log = directory_ + "/openssl.log";
  // The command runs inside the directory, so the bare file names above resolve there; its
  // combined output goes to openssl.log.
  std::string line = "cd '" + directory_ + "' && " + command + " >'" + log + "' 2>&1";
  if (std::system(line.c_str()) == 0) {
    return;
  }
  std::ifstream in(log);
  std::stringstream output;
  output << in.rdbuf();
  // A non-zero status throws with the command and whatever it printed.
  throw std::runtime_error("command failed: " + command + "\n" + output.str());
}

}  // namespace netcheck::tlstest
