// What the macOS trust store costs at start-up, measured on Linux: merging a CA file of 150
// certificates with the Keychain's roots into the PEM blob libcurl gets. Beside it, what OpenSSL
// spends anyway reading such a bundle into its store, which libcurl does with the CA file at
// every start. The Security framework's own calls cannot run here.
//
// The 150 certificates are the first 150 of the distribution's bundle (real roots, mostly RSA),
// topped up with generated RSA-2048 roots if it has fewer. The Keychain as a Mac reports it: the
// system domain lists the same built-in roots again, and an MDM profile adds two.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reportclient/trust_anchor_merge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCertificates = 150;
constexpr int kAddedByMDM = 2;
constexpr int kRounds = 200;
constexpr const char* kDistributionBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::string> pemBlocks(const std::string& text, std::size_t most) {
  std::vector<std::string> blocks;
  for (std::size_t at = text.find(kBegin); at != std::string::npos && blocks.size() < most;
       at = text.find(kBegin, at + 1)) {
    std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    blocks.push_back(text.substr(at, end + kEnd.size() - at) + "\n");
  }
  return blocks;
}

// `count` self-signed RSA-2048 roots made with the openssl command.
std::vector<std::string> generatedRoots(int count, const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / "netcheck-bench-XXXXXX");
  if (count == 0 || mkdtemp(pattern.data()) == nullptr) return {};
  std::vector<std::string> roots;
  for (int i = 0; i < count; ++i) {
    std::string file = pattern + "/" + std::to_string(i) + ".pem";
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout /dev/null"
        " -subj '/CN=" +
        prefix + " " + std::to_string(i) + "' -out " + file + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) break;
    roots.push_back(readFile(file));
  }
  std::filesystem::remove_all(pattern);
  return roots;
}

std::string derOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string der;
  unsigned char* bytes = nullptr;
  int length = certificate != nullptr ? i2d_X509(certificate, &bytes) : 0;
  if (length > 0) der.assign(reinterpret_cast<char*>(bytes), length);
  OPENSSL_free(bytes);
  X509_free(certificate);
  return der;
}

// What OpenSSL does with a CA bundle libcurl names: every certificate into one store.
int loadIntoStore(const std::string& bundle) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  int added = 0;
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  X509_STORE_free(store);
  ERR_clear_error();
  return added;
}

int certificatesIn(const std::string& bundle) {
  int count = 0;
  for (std::size_t at = bundle.find(kBegin); at != std::string::npos;
       at = bundle.find(kBegin, at + 1)) {
    ++count;
  }
  return count;
}

struct Timing {
  double wallMs = 0;
  double cpuMs = 0;
};

template <class Work>
Timing timed(Work work) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    double cpuStart = cpuSeconds();
    work();
    cpu.push_back((cpuSeconds() - cpuStart) * 1e3);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {median(wall), median(cpu)};
}

void print(const char* what, Timing t) {
  std::printf("| %-58s | %8.2f ms | %8.2f ms |\n", what, t.wallMs, t.cpuMs);
}

}  // namespace

int main() {
  std::vector<std::string> pems = pemBlocks(readFile(kDistributionBundle), kCertificates);
  int fromDistribution = static_cast<int>(pems.size());
  for (std::string& root :
       generatedRoots(kCertificates - fromDistribution, "netcheck bench root")) {
    pems.push_back(std::move(root));
  }
  if (static_cast<int>(pems.size()) != kCertificates) {
    std::fprintf(stderr, "could not make %d certificates\n", kCertificates);
    return 1;
  }
  std::string file;
  std::vector<std::string> keychain;
  for (const std::string& pem : pems) {
    file += pem;
    keychain.push_back(derOf(pem));
  }
  for (const std::string& root : generatedRoots(kAddedByMDM, "netcheck bench MDM root")) {
    keychain.push_back(derOf(root));
  }
  std::string merged = netcheck::mergeTrustAnchors(file, keychain);
  std::printf("CA file: %d certificates (%d from %s), %zu bytes\n", kCertificates, fromDistribution,
              kDistributionBundle, file.size());
  std::printf("Keychain: %zu certificates (%d of them the file's again)\n", keychain.size(),
              kCertificates);
  std::printf("merged: %d certificates, %zu bytes; %d rounds each, medians\n\n",
              certificatesIn(merged), merged.size(), kRounds);

  std::printf("| %-58s | %11s | %11s |\n", "work", "wall", "CPU");
  std::printf("|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(13, '-').c_str(),
              std::string(13, '-').c_str());
  std::string out;
  print("merge: file alone (Keychain reports nothing)",
        timed([&] { out = netcheck::mergeTrustAnchors(file, {}); }));
  print("merge: file + Keychain (150 again + 2 MDM roots)",
        timed([&] { out = netcheck::mergeTrustAnchors(file, keychain); }));
  int added = 0;
  print("OpenSSL reads the file into its store (what libcurl does)",
        timed([&] { added = loadIntoStore(file); }));
  print("OpenSSL reads the merged blob into its store",
        timed([&] { added = loadIntoStore(merged); }));
  std::printf("\nstore from the merged blob: %d certificates\n", added);
  return 0;
}
