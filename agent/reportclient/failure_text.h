#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Every text the report client prints or reports as a failure cause.
namespace netcheck {

// The outcome line when the server accepted the record.
std::string submissionAcceptedLine();

// The outcome line when the server refused the record.
std::string submissionRefusedLine(int status, std::string_view body);

// The outcome line when no reply came back from `lastURL`.
std::string submissionFailedLine(std::string_view lastURL, std::string_view cause);

// The cause when the tenth redirect in a row arrives.
std::string redirectLimitCause();

// The cause when a redirect points at a URL that is not https.
std::string insecureRedirectCause(std::string_view target);

// The cause when the name lookup and TCP connect outlast `limit`.
std::string connectTimeoutCause(std::chrono::milliseconds limit);

// The cause when a TLS handshake outlasts its limit.
std::string handshakeTimeoutCause();

// The cause when a sent request received nothing for `limit`.
std::string replyStallCause(std::chrono::milliseconds limit);

}  // namespace netcheck
