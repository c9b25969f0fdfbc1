#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/record/client_data.h"

namespace netcheck {

class HttpsClient;

// The public (NAT egress) address the report server sees, or empty.
std::string getPublicIP(HttpsClient& client, std::string_view serverBaseURL);

// Uploads the record and returns the one outcome line to print.
std::string submitReport(HttpsClient& client, std::string_view serverBaseURL,
                         const ClientData& data);

// The URL of an exchange: the base without trailing "/", then `path`.
std::string exchangeURL(std::string_view serverBaseURL, std::string_view path);

}  // namespace netcheck
