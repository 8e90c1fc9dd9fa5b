#pragma once

#include <memory>
#include <string>
#include <vector>

#include "search/tokenizers/Tokenizer.h"

namespace kestrin::search {

// Words split at punctuation and white space, followed by the joined forms of
// short letter pairs ("e-mail" also gives "email"), optionally lower-cased and
// stemmed.
class DefaultTokenizer final : public Tokenizer {
 public:
  static constexpr const char* kType = "default";

  DefaultTokenizer(bool stem, bool lowercase) : _stem(stem), _lowercase(lowercase) {}

  static std::shared_ptr<DefaultTokenizer> make(bool stem, bool lowercase) {
    return std::make_shared<DefaultTokenizer>(stem, lowercase);
  }

  std::vector<std::string> tokenize(const std::string& input) const final;

  ar::ArchivePtr toArchive() const final;

  static std::shared_ptr<DefaultTokenizer> fromArchive(const ar::Archive& archive);

 private:
  bool _stem;
  bool _lowercase;
};

}  // namespace kestrin::search
