// The answer formatting: a list of addresses (4 or 16 bytes each, taken from
// the input) always formats to one "address (label)" item per kept answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ip_address.h"
#include "dnsprobe/answer_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<netcheck::IPAddress> answers;
  std::size_t i = 0;
  while (i < size) {
    bool v6 = data[i++] & 1;
    if (v6 && i + 16 <= size) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), data + i, 16);
      answers.push_back(netcheck::IPAddress::v6(b));
      i += 16;
    } else if (!v6 && i + 4 <= size) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), data + i, 4);
      answers.push_back(netcheck::IPAddress::v4(b));
      i += 4;
    } else {
      break;
    }
  }
  std::size_t withV4 = 0;
  for (const auto& a : answers) withV4 += netcheck::ipv4Form(a).has_value();
  std::size_t expected = withV4 > 0 ? withV4 : answers.size();

  std::string text = netcheck::formatAnswers(answers);
  std::size_t items = text.empty() ? 0 : 1;
  for (std::size_t p = text.find(", "); p != std::string::npos; p = text.find(", ", p + 2)) ++items;
  if (items != expected) std::abort();
  return 0;
}
