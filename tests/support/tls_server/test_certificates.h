#pragma once

#include <string>
#include <vector>

namespace netcheck::tlstest {

// A certificate file and its private key file (PEM).
struct CertificatePair {
  std::string certFile;
  std::string keyFile;
};

// A test CA and server certificates made with the openssl command in a fresh
// temporary directory, removed again on destruction.
class TestCertificates {
 public:
  // The main leaf names report.netcheck.example, localhost, 127.0.0.1, ::1
  // and `extraNames` (host names or numeric addresses). Throws
  // std::runtime_error with openssl's output when a command fails.
  explicit TestCertificates(std::vector<std::string> extraNames = {});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The directory holding every file.
  const std::string& directory() const { return directory_; }
  // The CA certificate to trust (PEM).
  std::string caFile() const { return directory_ + "/ca.pem"; }
  // The leaf for the main names, valid now.
  CertificatePair server() const;
  // A leaf, valid now, that names only other.netcheck.example.
  CertificatePair otherHost() const;
  // A leaf with the main names that expired in 2020.
  CertificatePair expired() const;

 private:
  void run(const std::string& command) const;

  std::string directory_;
};

}  // namespace netcheck::tlstest
