// Prints what resolveDomainWithDNS(domain, dnsServer) returns, for tests that
// run the probe in a process with files and environment of its own. With
// --as-on-macos the channel skips the resolver-file step, as on macOS, and
// standard error says how often it was opened again.
#include <cstdio>
#include <cstring>
#include <string>

#include "dnsprobe/dnsprobe.h"
#include "dnsprobe/resolver_file_step.h"

int main(int argc, char** argv) {
  bool asOnMacOS = argc == 4 && std::strcmp(argv[1], "--as-on-macos") == 0;
  if (argc != 3 && !asOnMacOS) {
    std::fprintf(stderr, "usage: %s [--as-on-macos] domain dnsServer\n", argv[0]);
    return 2;
  }
  netcheck::skipResolverFileStepForTesting(asOnMacOS);
  std::string result = netcheck::resolveDomainWithDNS(argv[argc - 2], argv[argc - 1]);
  std::printf("%s\n", result.c_str());
  if (asOnMacOS) std::fprintf(stderr, "reopened %d\n", netcheck::channelReopensForTesting());
  return 0;
}
