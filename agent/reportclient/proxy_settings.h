#pragma once

#include <string>

namespace netcheck {

// The proxy for https URLs and the hosts reached without it.
struct ProxySettings {
  std::string proxy;    // empty: connect directly
  std::string noProxy;  // comma-separated host list
};

// Reads HTTPS_PROXY (https_proxy when it is unset or empty) and NO_PROXY
// (no_proxy when it is unset or empty).
ProxySettings proxySettingsFromEnvironment();

}  // namespace netcheck
