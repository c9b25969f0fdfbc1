#pragma once

#include <string>

#include "http/message.h"

namespace netcheck::server {

// A refusal for the person at the console: `status` with one line of
// Chinese as text/plain (no line feed, no internal detail).
HttpResponse refusal(int status);
// The same with a line of the caller's (a record check's finding).
HttpResponse refusal(int status, std::string line);

}  // namespace netcheck::server
