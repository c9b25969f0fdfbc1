#pragma once

namespace netcheck::testing {

// A TCP port on 127.0.0.1 that the kernel just handed out and was free a
// moment ago, for a program of the test's own to bind next; 0 on failure.
int pickFreePort();

}  // namespace netcheck::testing
