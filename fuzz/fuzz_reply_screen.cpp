// The reply screen: any datagram after an A and an AAAA query leaves the
// buffer either untouched and passed whole, dropped, or holding the stand-in
// (the answered query flagged as a response), and a second copy of a
// datagram that was let through is dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dnsprobe/reply_screen.h"

namespace {

// "probe.netcheck.example", recursion desired, under IDs 0x1234 (A) and 0x5678 (AAAA).
std::vector<std::uint8_t> queryOf(std::uint8_t idHigh, std::uint8_t idLow, std::uint8_t qtype) {
  std::vector<std::uint8_t> q = {idHigh, idLow, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"probe", "netcheck", "example"}) {
    q.push_back(static_cast<std::uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, qtype, 0, 1});
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> a = queryOf(0x12, 0x34, 1);
  const std::vector<std::uint8_t> aaaa = queryOf(0x56, 0x78, 28);
  netcheck::ReplyScreen screen;
  screen.noteQuery(a.data(), a.size());
  screen.noteQuery(aaaa.data(), aaaa.size());

  std::vector<std::uint8_t> buffer(data, data + size);
  buffer.resize(size + 64);
  std::size_t passed = screen.screen(buffer.data(), size, buffer.size());
  if (passed == 0) return 0;
  bool untouched = passed == size && std::memcmp(buffer.data(), data, size) == 0;
  bool standIn = false;
  for (const auto* query : {&a, &aaaa}) {
    std::vector<std::uint8_t> expected = *query;
    expected[2] |= 0x80;
    if (passed == expected.size() && std::memcmp(buffer.data(), expected.data(), passed) == 0) {
      standIn = true;
    }
  }
  if (!untouched && !standIn) std::abort();
  if (untouched && screen.screen(buffer.data(), size, buffer.size()) != 0) std::abort();
  return 0;
}
