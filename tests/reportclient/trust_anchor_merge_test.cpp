// The trust anchors handed to libcurl on macOS: the CA file's certificates and the Keychain's
// roots in one PEM bundle. Certificates are real, made with the openssl command.
#include "reportclient/trust_anchor_merge.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace netcheck {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three self-signed CAs (A, B, C) and a leaf issued by C, each as PEM and DER.
class Certificates {
 public:
  Certificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "netcheck-anchors-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    for (const char* name : {"A", "B", "C"}) {
      run(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -days 7 -subj '/CN=netcheck test root ") +
          name + "' -addext basicConstraints=critical,CA:TRUE -keyout " + name + ".key -out " +
          name + ".pem");
      store(name);
    }
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "'/CN=report.netcheck.example' -keyout leaf.key -out leaf.csr");
    run("openssl x509 -req -in leaf.csr -CA C.pem -CAkey C.key -CAcreateserial -days 7 "
        "-out leaf.pem");
  }
  ~Certificates() { std::filesystem::remove_all(directory_); }

  const std::string& pem(const std::string& name) const { return pem_.at(name); }
  const std::string& der(const std::string& name) const { return der_.at(name); }
  std::string path(const std::string& file) const { return directory_ + "/" + file; }
  // The name of the certificate with this DER, or "?".
  std::string nameOf(const std::string& der) const {
    for (const auto& [name, bytes] : der_) {
      if (bytes == der) return name;
    }
    return "?";
  }

 private:
  void run(const std::string& command) const {
    std::string line = "cd '" + directory_ + "' && " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  void store(const std::string& name) {
    run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
    pem_[name] = readFile(path(name + ".pem"));
    der_[name] = readFile(path(name + ".der"));
  }

  std::string directory_;
  std::map<std::string, std::string> pem_;
  std::map<std::string, std::string> der_;
};

const Certificates& certificates() {
  static const Certificates made;
  return made;
}

// The certificates of a PEM bundle in order, named; "?" for one that is not A, B or C, and a
// trailing "!" when the bundle holds anything that is not a certificate block.
std::vector<std::string> namesIn(const std::string& bundle) {
  std::vector<std::string> names;
  BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate, &der);
    names.push_back(certificates().nameOf(std::string(reinterpret_cast<char*>(der), length)));
    OPENSSL_free(der);
    X509_free(certificate);
  }
  BIO_free(bio);
  ERR_clear_error();
  std::size_t blocks = 0;
  for (std::size_t at = bundle.find("-----BEGIN "); at != std::string::npos;
       at = bundle.find("-----BEGIN ", at + 1)) {
    ++blocks;
  }
  if (blocks != names.size()) names.push_back("!");
  return names;
}

// `der` as one PEM block.
std::string pemOf(const std::string& der) {
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < der.size(); at += 48) {
    unsigned char line[65];
    std::size_t length = std::min<std::size_t>(48, der.size() - at);
    int written = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(der.data()) + at,
                                  static_cast<int>(length));
    pem.append(reinterpret_cast<char*>(line), written);
    pem += '\n';
  }
  return pem + "-----END CERTIFICATE-----\n";
}

// Pieces of the CA file and of the Keychain's list, by name: a certificate's name, or one of the
// malformed forms below.
std::string filePiece(const std::string& piece) {
  const Certificates& c = certificates();
  if (piece == "text") return "# Operating CA: netcheck\n\n";
  if (piece == "badBase64") {
    return "-----BEGIN CERTIFICATE-----\nMIIB!!not base64!!\n-----END CERTIFICATE-----\n";
  }
  if (piece == "notACertificate") {  // base64 of "hello world", no DER at all
    return "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  }
  if (piece == "cutA") return c.pem("A").substr(0, c.pem("A").size() / 2);  // no END line
  if (piece == "trailingBytesA") return pemOf(c.der("A") + std::string(2, '\0'));
  if (piece == "keyBlock") {
    return "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  }
  if (piece == "crlfB") {
    std::string crlf;
    for (char ch : c.pem("B")) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    return crlf;
  }
  return c.pem(piece);
}

// A SEQUENCE of an empty SEQUENCE, another and an empty BIT STRING: a certificate's outline
// with nothing inside.
const std::string kOutlineOnly("\x30\x07\x30\x00\x30\x00\x03\x01\x00", 9);

std::string derPiece(const std::string& piece) {
  const Certificates& c = certificates();
  if (piece == "empty") return "";
  if (piece == "junk") return "\x30\x03\x02\x01\x05";
  if (piece == "outlineOnly") return kOutlineOnly;
  if (piece == "cutC") return c.der("C").substr(0, c.der("C").size() - 10);
  if (piece == "trailingC") return c.der("C") + std::string(2, '\0');
  return c.der(piece);
}

struct MergeCase {
  const char* name;
  std::vector<std::string> file;      // pieces of the CA file, in order
  std::vector<std::string> keychain;  // the Keychain's DER entries, in order
  std::vector<std::string> expected;  // certificates of the bundle, in order
};

void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

class MergeTrustAnchorsTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTrustAnchorsTest, EachCertificateOnceInOrder) {
  std::string file;
  for (const std::string& piece : GetParam().file) file += filePiece(piece);
  std::vector<std::string> keychain;
  for (const std::string& piece : GetParam().keychain) keychain.push_back(derPiece(piece));
  std::string merged = mergeTrustAnchors(file, keychain);
  EXPECT_EQ(namesIn(merged), GetParam().expected) << merged;
  EXPECT_EQ(ERR_peek_error(), 0u) << "the merge leaves OpenSSL's error queue empty";
}

using Names = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTrustAnchorsTest,
    testing::Values(
        MergeCase{"FileAlone", {"A", "B"}, {}, Names{"A", "B"}},
        MergeCase{"KeychainAlone", {}, {"C", "A"}, Names{"C", "A"}},
        MergeCase{"NothingAtAll", {}, {}, Names{}},
        MergeCase{"KeychainRootAdded", {"A", "B"}, {"C"}, Names{"A", "B", "C"}},
        MergeCase{"KeychainCopyOfAFileRootOnce", {"A", "B"}, {"B", "C"}, Names{"A", "B", "C"}},
        MergeCase{"RepeatInTheFileOnce", {"A", "B", "A"}, {}, Names{"A", "B"}},
        MergeCase{"RepeatInTheKeychainOnce", {}, {"C", "C"}, Names{"C"}},
        MergeCase{
            "TextBetweenBlocksDropped", {"text", "A", "text", "B", "text"}, {}, Names{"A", "B"}},
        MergeCase{"CRLFLinesRead", {"crlfB", "A"}, {}, Names{"B", "A"}},
        MergeCase{"BadBase64Skipped", {"A", "badBase64", "B"}, {}, Names{"A", "B"}},
        MergeCase{"BlockOfNoCertificateSkipped", {"notACertificate", "B"}, {}, Names{"B"}},
        MergeCase{"BlockCutShortSkippedNextKept", {"cutA", "B"}, {"A"}, Names{"B", "A"}},
        MergeCase{"BlockCutAtTheEndSkipped", {"B", "cutA"}, {}, Names{"B"}},
        MergeCase{"OtherBlockKindsSkipped", {"keyBlock", "A"}, {}, Names{"A"}},
        MergeCase{"TrailingBytesInABlockSkipped", {"trailingBytesA", "B"}, {}, Names{"B"}},
        MergeCase{"MalformedKeychainEntriesSkipped",
                  {"A"},
                  {"empty", "junk", "cutC", "trailingC", "outlineOnly", "B"},
                  Names{"A", "B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// OpenSSL trusts a server certificate issued by a root the Keychain alone holds once the bundle
// is the trust store, and not from the file alone.
TEST(MergeTrustAnchorsVerifyTest, KeychainRootVerifiesItsLeaf) {
  const Certificates& c = certificates();
  std::string fileAlone = c.path("fileAlone.pem");
  std::string merged = c.path("merged.pem");
  std::ofstream(fileAlone) << mergeTrustAnchors(c.pem("A") + c.pem("B"), {});
  std::ofstream(merged) << mergeTrustAnchors(c.pem("A") + c.pem("B"), {c.der("C")});
  std::string verify = "openssl verify -CAfile ";
  std::string leaf = " " + c.path("leaf.pem") + " >/dev/null 2>&1";
  EXPECT_EQ(std::system((verify + merged + leaf).c_str()), 0);
  EXPECT_NE(std::system((verify + fileAlone + leaf).c_str()), 0);
}

}  // namespace
}  // namespace netcheck
