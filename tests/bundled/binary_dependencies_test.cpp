// The bundled binary asks the dynamic linker for the C library and nothing
// else: OpenSSL, libcurl, c-ares, nghttp2, zlib and the C++ runtime are
// inside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include "process.h"

namespace netcheck::testing {
namespace {

// The DT_NEEDED entries of an ELF file, as readelf lists them.
std::set<std::string> neededLibraries(const std::string& path) {
  ProcessResult r = runProcess({"/usr/bin/readelf", "--dynamic", "--wide", path}, std::nullopt,
                               std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> needed;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    std::size_t open = line.find('[');
    std::size_t close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    needed.insert(line.substr(open + 1, close - open - 1));
  }
  return needed;
}

TEST(BundledBinaryTest, NeedsOnlyTheCLibrary) {
  if (access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "readelf (binutils) is missing";
  std::set<std::string> needed = neededLibraries(NETCHECK_BINARY);
  // glibc's parts: the C library, its maths library and the dynamic linker.
  const std::set<std::string> allowed = {
      "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};
  for (const std::string& library : needed) {
    EXPECT_TRUE(allowed.count(library)) << library << " is loaded at run time";
  }
  EXPECT_TRUE(needed.count("libc.so.6"));
}

}  // namespace
}  // namespace netcheck::testing
