/*
 * Cuts texts into overlapping windows of characters, either over a whole string or word by word
 * with optional leading prefixes. The word version calls the plain one for each word it keeps and
 * joins the results.
 */
#include "text/CharKGrams.h"

#include <algorithm>

#include "text/Unicode.h"
#include "utils/parsing/Validation.h"

namespace kestrin::text {

std::vector<std::string> charKGrams(std::string_view text, uint32_t k) {
  util::validateGreaterThanZero(k, "k for Char-k grams");
  std::wstring code_points = toUnicode(std::string(text));
  if (code_points.empty()) {
    return {};
  }
  // The size test keeps the unsigned subtraction from wrapping. Five code points with k = 3 give 3
  // windows; two give one, which substr cuts off at the end of the text.
  size_t n_grams = code_points.size() >= k ? code_points.size() - k + 1 : 1;
  std::vector<std::string> grams;
  grams.reserve(n_grams);
  for (size_t start = 0; start < n_grams; start++) {
    grams.push_back(fromUnicode(code_points.substr(start, k)));
  }
  return grams;
}

std::vector<std::string> wordLevelCharKGrams(const std::vector<std::string>& words, uint32_t k,
                                             size_t min_word_length, bool soft_start) {
  util::validateGreaterThanZero(min_word_length, "min_word_length");
  std::vector<std::string> grams;
  for (const std::string& word : words) {
    if (word.size() < min_word_length) {
      continue;
    }
    if (soft_start) {
      // Prefixes stop at k - 1 because the first full window of an ASCII word is its prefix of
      // length k. A word shorter than k appears twice: "ab" with k = 4 gives "a", "ab" and then
      // "ab" as its own gram.
      size_t longest_prefix = std::min<size_t>(word.size(), size_t(k) - 1);
      for (size_t length = min_word_length; length <= longest_prefix; length++) {
        grams.push_back(word.substr(0, length));
      }
    }
    std::vector<std::string> word_grams = charKGrams(word, k);
    grams.insert(grams.end(), std::make_move_iterator(word_grams.begin()),
                 std::make_move_iterator(word_grams.end()));
  }
  return grams;
}

}  // namespace kestrin::text
