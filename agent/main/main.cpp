#include <csignal>

#include "main/check_run.h"

int main() {
  // A closed standard output or a dropped connection must not end the run
  // with a signal; the run always ends with status 0.
  std::signal(SIGPIPE, SIG_IGN);
  netcheck::runCheck();
  return 0;
}
