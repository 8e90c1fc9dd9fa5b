#pragma once

#include <memory>

#include "dataset/tokenizers/TextTokenizer.h"

namespace kestrin::dataset {

// Tokens are the windows of k code points of the text (the whole text when it
// is shorter); ids are their token hashes. A k of 0 is accepted here and
// refused when text is split.
class CharKGramTokenizer final : public TextTokenizer {
 public:
  explicit CharKGramTokenizer(uint32_t k) : _k(k) {}

  static std::shared_ptr<CharKGramTokenizer> make(uint32_t k) {
    return std::make_shared<CharKGramTokenizer>(k);
  }

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;
  ar::ArchivePtr toArchive() const final;
  std::vector<std::string> toStrings(const std::string& text) const final;

  uint32_t k() const { return _k; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  CharKGramTokenizer() = default;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

  uint32_t _k = 0;
};

}  // namespace kestrin::dataset
