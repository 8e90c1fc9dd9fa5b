#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dataset/ranking/QueryDocumentRanker.h"

namespace kestrin::dataset::ranking {

// Scores each document by how many of the query's keywords (the character
// k-grams of its words of at least min_word_length bytes) it holds. Nothing
// is refused at construction: a min_word_length or k_gram_length of 0 fails
// on use. Equal scores come in no fixed order.
class KeywordOverlapRanker final : public QueryDocumentRanker {
 public:
  KeywordOverlapRanker(bool lowercase = true, bool replace_punct = true, uint32_t k_gram_length = 4,
                       uint64_t min_word_length = 5)
      : _lowercase(lowercase),
        _replace_punct(replace_punct),
        _k_gram_length(k_gram_length),
        _min_word_length(min_word_length) {}

  std::pair<std::vector<uint32_t>, std::vector<float>> rank(
      const std::string& query, const std::vector<std::string>& documents) const final;

  std::unordered_set<std::string> keywords(const std::string& text) const;

 private:
  bool _lowercase;
  bool _replace_punct;
  uint32_t _k_gram_length;
  uint64_t _min_word_length;
};

}  // namespace kestrin::dataset::ranking
