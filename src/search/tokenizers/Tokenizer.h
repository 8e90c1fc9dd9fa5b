#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"

namespace kestrin::search {

// Turns document and query texts into search tokens. Tokenizers never change
// after construction and are called from many threads at once, so one object
// is shared by every configuration copy and index built from it.
class Tokenizer {
 public:
  virtual std::vector<std::string> tokenize(const std::string& input) const = 0;

  // A new Map whose "type" names the class for fromArchive.
  virtual ar::ArchivePtr toArchive() const = 0;

  static std::shared_ptr<Tokenizer> fromArchive(const ar::Archive& archive);

  virtual ~Tokenizer() = default;
};

using TokenizerPtr = std::shared_ptr<Tokenizer>;

// The words both tokenizers start from: the input with ASCII punctuation
// blanked, split on ASCII white space.
std::vector<std::string> searchWords(const std::string& input);

// Lower-cases and stems the tokens as the two flags ask.
std::vector<std::string> normalizeTokens(std::vector<std::string> tokens, bool stem,
                                         bool lowercase);

}  // namespace kestrin::search
