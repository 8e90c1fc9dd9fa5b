#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::text {

// The overlapping windows of k code points, in order of their start; a text
// shorter than k gives itself as the only gram, invalid UTF-8 gives none.
std::vector<std::string> charKGrams(std::string_view text, uint32_t k);

// charKGrams of every word of at least min_word_length bytes, in word order.
// With soft_start each such word is first preceded by its prefixes of
// min_word_length up to k - 1 bytes, shortest first.
std::vector<std::string> wordLevelCharKGrams(const std::vector<std::string>& words, uint32_t k,
                                             size_t min_word_length, bool soft_start);

}  // namespace kestrin::text
