/*
 * Builds proxy settings from the environment, preferring each upper-case variable over its
 * lower-case partner.
 */
#include "reportclient/proxy_settings.h"

#include <cstdlib>
#include <string>

namespace netcheck {
namespace {

std::string firstNonEmptyVariable(const char* preferred, const char* fallback) {
  const char* value = std::getenv(preferred);
  // An empty preferred value counts as unset; the fallback is returned as found, even when empty.
  if (value != nullptr && *value != '\0') {
    return value;
  }
  value = std::getenv(fallback);
  if (value != nullptr) {
    return value;
  }
  return {};
}

}  // namespace

ProxySettings proxySettingsFromEnvironment() {
  ProxySettings settings;
  settings.proxy = firstNonEmptyVariable("HTTPS_PROXY", "https_proxy");
  settings.noProxy = firstNonEmptyVariable("NO_PROXY", "no_proxy");
  return settings;
}

}  // namespace netcheck
