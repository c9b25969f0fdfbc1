#pragma once

#include <chrono>
#include <string>

#include "common/record/client_data.h"
#include "tls_server/test_certificates.h"

namespace netcheck {

// The test CA and leaves, made once per test program.
const tlstest::TestCertificates& sharedCertificates();

// A filled report record.
ClientData sampleRecord();

// A port on 127.0.0.1 that was free a moment ago and has no listener.
int unusedLoopbackPort();

// Seconds since `start`.
double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace netcheck
