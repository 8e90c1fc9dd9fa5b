#pragma once

#include <memory>

#include "dataset/tokenizers/TextTokenizer.h"

namespace kestrin::dataset {

// Tokens are words and single punctuation characters; ids are their token
// hashes. Text that is not valid UTF-8 has no tokens.
class WordPunctTokenizer final : public TextTokenizer {
 public:
  static std::shared_ptr<WordPunctTokenizer> make() {
    return std::make_shared<WordPunctTokenizer>();
  }

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;
  ar::ArchivePtr toArchive() const final;
  std::vector<std::string> toStrings(const std::string& text) const final;

 private:
  friend class cereal::access;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);
};

}  // namespace kestrin::dataset
