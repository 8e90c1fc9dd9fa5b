/*
 * Ranks documents by how many distinct keywords they share with the query. Query and documents
 * pass through the same keyword extraction, so both sides are normalised alike and their strings
 * compare directly. Each call rebuilds the keyword sets; nothing is cached between calls.
 */
#include "dataset/ranking/KeywordOverlapRanker.h"

#include <algorithm>

#include "text/CharKGrams.h"
#include "text/StringManipulation.h"
#include "utils/Ascii.h"

namespace kestrin::dataset::ranking {

std::unordered_set<std::string> KeywordOverlapRanker::keywords(const std::string& text) const {
  std::string prepared = _lowercase ? ascii::toLower(text) : text;
  // Punctuation becomes spaces before the split, so "red,blue" yields two words instead of one.
  if (_replace_punct) {
    prepared = text::replacePunctuation(std::move(prepared), ' ');
  }
  std::vector<std::string> grams = text::wordLevelCharKGrams(
      text::split(prepared, ' '), _k_gram_length, _min_word_length, /* soft_start= */ false);
  // The set collapses repeated k-grams, so repetition in a query or document cannot raise a score.
  return {std::make_move_iterator(grams.begin()), std::make_move_iterator(grams.end())};
}

std::pair<std::vector<uint32_t>, std::vector<float>> KeywordOverlapRanker::rank(
    const std::string& query, const std::vector<std::string>& documents) const {
  const std::unordered_set<std::string> query_keywords = keywords(query);
  std::vector<std::pair<float, uint32_t>> scored;
  for (uint32_t i = 0; i < documents.size(); i++) {
    const std::unordered_set<std::string> document_keywords = keywords(documents[i]);
    // Query keywords {a, b, c} against document keywords {b, c, d} give 2.
    const auto shared = std::count_if(
        query_keywords.begin(), query_keywords.end(),
        [&](const std::string& keyword) { return document_keywords.contains(keyword); });
    // Documents sharing nothing stay in with score 0, so the result covers the whole input.
    scored.emplace_back(static_cast<float>(shared), i);
  }
  std::sort(scored.begin(), scored.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::pair<std::vector<uint32_t>, std::vector<float>> result;
  for (const auto& [score, index] : scored) {
    result.first.push_back(index);
    result.second.push_back(score);
  }
  return result;
}

}  // namespace kestrin::dataset::ranking
