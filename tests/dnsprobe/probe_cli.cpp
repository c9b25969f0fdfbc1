// Prints what resolveDomainWithDNS(argv[1], argv[2]) returns, for tests that
// run the probe in a process with files and environment of their own.
#include <cstdio>
#include <string>

#include "dnsprobe/dnsprobe.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s domain dnsServer\n", argv[0]);
    return 2;
  }
  std::string result = netcheck::resolveDomainWithDNS(argv[1], argv[2]);
  std::printf("%s\n", result.c_str());
  return 0;
}
