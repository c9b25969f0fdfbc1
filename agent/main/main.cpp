#if defined(_WIN32)
#include <winsock2.h>
#else
#include <csignal>
#endif

#include "main/check_run.h"
#include "main/console_io.h"

int main() {
#if defined(_WIN32)
  // Winsock serves the inventory, the probe and libcurl alike.
  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  netcheck::runCheck();
  netcheck::waitForEnterInOwnWindow();
#else
  // A closed standard output or a dropped connection must not end the run
  // with a signal; the run always ends with status 0.
  std::signal(SIGPIPE, SIG_IGN);
  netcheck::runCheck();
#endif
  return 0;
}
