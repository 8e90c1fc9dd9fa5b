#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/tokenizers/Tokenizer.h"

namespace kestrin::search {

// Words cut into character k-grams (optionally preceded by their short
// prefixes and the words themselves), so that misspelt or partial query words
// still share tokens with the documents.
class WordKGrams final : public Tokenizer {
 public:
  static constexpr const char* kType = "word_k_grams";

  WordKGrams(uint32_t k, bool soft_start, bool include_whole_words, bool stem, bool lowercase)
      : _k(k),
        _soft_start(soft_start),
        _include_whole_words(include_whole_words),
        _stem(stem),
        _lowercase(lowercase) {}

  static std::shared_ptr<WordKGrams> make(uint32_t k, bool soft_start, bool include_whole_words,
                                          bool stem, bool lowercase) {
    return std::make_shared<WordKGrams>(k, soft_start, include_whole_words, stem, lowercase);
  }

  std::vector<std::string> tokenize(const std::string& input) const final;

  ar::ArchivePtr toArchive() const final;

  static std::shared_ptr<WordKGrams> fromArchive(const ar::Archive& archive);

 private:
  uint32_t _k;
  bool _soft_start;
  bool _include_whole_words;
  bool _stem;
  bool _lowercase;
};

}  // namespace kestrin::search
