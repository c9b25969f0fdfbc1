#pragma once

#include <string>

#include "common/record/client_data.h"

namespace netcheck::testing {

// A record of school `school` as the check program sends it from a Linux
// machine whose probe found China Telecom's resolver.
inline ClientData sampleClientData(const std::string& school) {
  return ClientData{school,
                    "10.1.2.3",
                    "203.0.113.9",
                    "10.1.0.53",
                    "eth0|10.1.2.3|10.1.0.53",
                    "Kernel IP routing table\n0.0.0.0 10.1.0.1 UG eth0\n",
                    "eth0 (10.1.2.3)",
                    "218.0.0.189 (电信)"};
}

}  // namespace netcheck::testing
