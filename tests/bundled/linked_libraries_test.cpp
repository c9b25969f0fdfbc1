// The pinned releases are the ones linked, and libcurl carries only what the
// program uses: HTTP and HTTPS, HTTP/2, gzip, OpenSSL; no IDN, no PSL, no
// Kerberos or other authentication schemes beyond Basic and Digest.
#include <ares.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(LinkedLibrariesTest, AreThePinnedReleases) {
  EXPECT_STREQ(ares_version(nullptr), NETCHECK_CARES_VERSION);
  EXPECT_STREQ(curl_version_info(CURLVERSION_NOW)->version, NETCHECK_CURL_VERSION);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_EQ(std::string(info->ssl_version), "OpenSSL/" NETCHECK_OPENSSL_VERSION);
  EXPECT_EQ(std::string(info->libz_version), NETCHECK_ZLIB_VERSION);
  ASSERT_NE(info->nghttp2_version, nullptr);
  EXPECT_EQ(std::string(info->nghttp2_version), NETCHECK_NGHTTP2_VERSION);
}

TEST(LinkedLibrariesTest, LibcurlIsBuiltForHTTPSAlone) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::set<std::string> protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) protocols.insert(*p);
  EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));

  std::set<std::string> features;
  for (const char* const* f = info->feature_names; *f != nullptr; ++f) features.insert(*f);
  for (const char* wanted : {"SSL", "HTTP2", "libz", "IPv6", "AsynchDNS", "threadsafe"}) {
    EXPECT_TRUE(features.count(wanted)) << wanted << " missing";
  }
  for (const char* unwanted : {"IDN", "PSL", "Kerberos", "SPNEGO", "GSS-API", "NTLM", "HSTS",
                               "alt-svc", "brotli", "zstd", "HTTP3", "UnixSockets"}) {
    EXPECT_FALSE(features.count(unwanted)) << unwanted << " built in";
  }
  EXPECT_NE(std::string(info->ssl_version).find("OpenSSL"), std::string::npos) << info->ssl_version;
}

}  // namespace
