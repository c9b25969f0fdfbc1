/*
 * Splits each name into UTF-8 characters, builds its distinct adjacent-character pairs, and scores
 * two names by Dice's coefficient over those pairs; nameSimilarity calls nameBigrams on each name,
 * which calls characters.
 */
#include "store/name_similarity.h"

#include <algorithm>

namespace netcheck::server {
namespace {

// The name split into characters (UTF-8 sequences; a stray byte counts as one).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 110xxxxx gives two, 1110xxxx three, 11110xxx four; a
    // continuation or invalid byte counts alone.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    // A sequence cut short at the end is clipped to the bytes left, so substr never runs past the
    // text.
    length = std::min(length, text.size() - i);
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::vector<std::string> nameBigrams(std::string_view name) {
  std::vector<std::string_view> chars = characters(name);
  std::vector<std::string> grams;
  // A one-character name has no pairs, so that character is its only gram; an empty name gets
  // none.
  if (chars.size() == 1) grams.emplace_back(chars[0]);
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    std::string gram = std::string(chars[i]) + std::string(chars[i + 1]);
    if (std::find(grams.begin(), grams.end(), gram) == grams.end()) grams.push_back(gram);
  }
  return grams;
}

double nameSimilarity(std::string_view a, std::string_view b) {
  std::vector<std::string> left = nameBigrams(a);
  std::vector<std::string> right = nameBigrams(b);
  // Returning here avoids dividing zero by zero.
  if (left.empty() || right.empty()) return 0;
  std::size_t shared = 0;
  for (const std::string& gram : left) {
    if (std::find(right.begin(), right.end(), gram) != right.end()) ++shared;
  }
  // Both lists hold no duplicates, so shared is at most the smaller size and the score stays in
  // [0, 1]; "abc" {ab,bc} against "abd" {ab,bd} gives 2*1/4 = 0.5.
  return 2.0 * static_cast<double>(shared) / static_cast<double>(left.size() + right.size());
}

}  // namespace netcheck::server
