#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_handler.h"
#include "store/record_store.h"

namespace netcheck::testing {

using server::HttpRequest;
using server::HttpResponse;

// A record to insert, with the fields the tests vary.
struct SampleRecord {
  std::string school;
  std::string verdict = "match";
  std::string publicCarrier = "电信";
  std::vector<std::string> dnsCarriers = {"电信"};
  std::string interfaces = "eth0 192.0.2.10/24";
  bool ipMismatch = false;
};

// A real SQLite store in a temporary directory, one administrator
// ("admin" / kPassword), and the admin handler over it.
class AdminFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "correct horse battery";

  void SetUp() override;
  void TearDown() override;

  // Calls the handler and returns its one answer.
  HttpResponse call(HttpRequest request);
  HttpResponse get(const std::string& target, const std::string& cookie = "");
  HttpResponse postForm(const std::string& target, const std::string& body,
                        const std::string& cookie, const std::string& client = "192.0.2.1");
  // Logs in through the form; returns the "netcheck_session=..." cookie pair.
  std::string login(const std::string& user = "admin", const std::string& password = kPassword);
  // Stores a record and waits for its commit; returns its id.
  std::int64_t addRecord(const SampleRecord& sample);
  // Replaces the handler with one built with `settings`.
  void useSettings(server::AdminSettings settings);

  // Whether get and postForm say their request came over HTTPS.
  bool overHttps_ = true;
  std::filesystem::path dir_;
  std::unique_ptr<server::RecordStore> store_;
  server::Handler handler_;
};

// The values of every header `name` of `response`.
std::vector<std::string> headerValues(const HttpResponse& response, const std::string& name);
std::optional<std::string> headerValue(const HttpResponse& response, const std::string& name);
// "NAME=VALUE" of the Set-Cookie for `cookieName`; empty when not set.
std::string cookiePair(const HttpResponse& response, const std::string& cookieName);
// The hidden csrf field of a page.
std::string csrfField(const std::string& html);
// Form-encodes `text`.
std::string formEncode(const std::string& text);

}  // namespace netcheck::testing
