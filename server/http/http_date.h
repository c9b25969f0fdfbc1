#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace netcheck::server {

// `time` as a reply's Date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point time);

// The current time as above, made once a second per thread; valid until
// the thread's next call.
std::string_view currentHttpDate();

}  // namespace netcheck::server
