/*
 * Declares a tokenizer that cuts text at one configurable delimiter byte, a space by default, and
 * can be saved and restored with it.
 */
#pragma once

#include <memory>

#include "dataset/tokenizers/TextTokenizer.h"

namespace kestrin::dataset {

// Tokens are the maximal runs of bytes other than the delimiter; ids are
// their token hashes.
class NaiveSplitTokenizer final : public TextTokenizer {
 public:
  // The default argument also makes this the default constructor, through which cereal can create
  // an object before load overwrites the delimiter.
  explicit NaiveSplitTokenizer(char delimiter = ' ') : _delimiter(delimiter) {}

  static std::shared_ptr<NaiveSplitTokenizer> make(char delimiter = ' ') {
    return std::make_shared<NaiveSplitTokenizer>(delimiter);
  }

  std::vector<uint32_t> tokenize(const std::string& text) const final;
  std::string getResponsibleWord(const std::string& text, uint32_t token) const final;
  ar::ArchivePtr toArchive() const final;
  std::vector<std::string> toStrings(const std::string& text) const final;

  char delimiter() const { return _delimiter; }

 private:
  friend class cereal::access;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

  // Has no initializer of its own; the constructor sets it.
  char _delimiter;
};

}  // namespace kestrin::dataset
