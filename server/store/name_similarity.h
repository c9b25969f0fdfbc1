#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck::server {

// The character bigrams of a name (UTF-8), each once, in order of first
// appearance; a one-character name gives that character. School names in
// Chinese are short, so bigrams tell "北京一中" near "北京市第一中学" where
// trigrams would find nothing in common.
std::vector<std::string> nameBigrams(std::string_view name);

// Dice's coefficient of two names' bigram sets: 0 (none shared) to 1.
double nameSimilarity(std::string_view a, std::string_view b);

}  // namespace netcheck::server
