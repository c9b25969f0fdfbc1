#include "main/console_io.h"

#include <unistd.h>

#include <cerrno>

namespace netcheck {

void writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readLine() {
  // The run reads nothing after this line, so bytes past the line feed that
  // arrive in the same chunk are dropped.
  std::string line;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    std::size_t feed = got.find('\n');
    if (feed != std::string_view::npos) {
      line += got.substr(0, feed + 1);
      return line;
    }
    line += got;
  }
}

}  // namespace netcheck
