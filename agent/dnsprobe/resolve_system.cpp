/*
 * Resolves a name through the platform's getaddrinfo and formats either the addresses, in the
 * order returned, or the failure cause. On POSIX the cause comes from errno for EAI_SYSTEM and
 * from gai_strerror otherwise.
 */
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/ip_address.h"
#include "dnsprobe/answer_format.h"
#include "dnsprobe/dnsprobe.h"
#if defined(_WIN32)
#include "windows/text_conversion.h"
#endif

namespace netcheck {

std::string resolveDomain(std::string_view domain) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* found = nullptr;
  int status = getaddrinfo(std::string(domain).c_str(), nullptr, &hints, &found);
#if defined(_WIN32)
  // The system's own message, in its language, as UTF-8 (not the ANSI code page).
  if (status != 0) {
    std::wstring message(gai_strerrorW(status));
    // Strips any trailing newlines, carriage returns and spaces from the system message, so the
    // failure text stays on one line.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ')) {
      message.pop_back();
    }
    return formatLookupFailure(utf8FromWide(message).value_or("getaddrinfo failed"));
  }
#else
  if (status == EAI_SYSTEM) return formatLookupFailure(std::strerror(errno));
  if (status != 0) return formatLookupFailure(gai_strerror(status));
#endif

  std::vector<IPAddress> ips;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Entries whose address ipFromSockaddr cannot convert are skipped; if none remain,
    // formatAnswers gets an empty list.
    if (auto ip = ipFromSockaddr(entry->ai_addr)) ips.push_back(*ip);
  }
  freeaddrinfo(found);
  return formatAnswers(ips);
}

}  // namespace netcheck
