#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/ip_address.h"
#include "dnsprobe/answer_format.h"
#include "dnsprobe/dnsprobe.h"

namespace netcheck {

std::string resolveDomain(std::string_view domain) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* found = nullptr;
  int status = getaddrinfo(std::string(domain).c_str(), nullptr, &hints, &found);
  if (status == EAI_SYSTEM) return formatLookupFailure(std::strerror(errno));
  if (status != 0) return formatLookupFailure(gai_strerror(status));

  std::vector<IPAddress> ips;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto ip = ipFromSockaddr(entry->ai_addr)) ips.push_back(*ip);
  }
  freeaddrinfo(found);
  return formatAnswers(ips);
}

}  // namespace netcheck
