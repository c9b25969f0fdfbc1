// The JSON string encoder: its output always decodes, and gives back the
// input with every byte outside well-formed UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/record/json_string.h"

namespace {

// An independent reading of UTF-8: decode the code point, then reject
// overlong forms, surrogates and values above U+10FFFF.
std::string replaceInvalid(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<std::uint8_t>(in[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = n > 0 && i + n <= in.size();
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto c = static_cast<std::uint8_t>(in[i + k]);
      ok = (c >> 6) == 0x2;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out += in.substr(i, n);
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  netcheck::appendJSONString(encoded, input);
  for (char c : encoded) {
    if (c == '<' || c == '>' || c == '&' || static_cast<std::uint8_t>(c) < 0x20) std::abort();
  }
  auto decoded = nlohmann::json::parse(encoded, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_string()) std::abort();
  if (decoded.get<std::string>() != replaceInvalid(input)) std::abort();
  return 0;
}
