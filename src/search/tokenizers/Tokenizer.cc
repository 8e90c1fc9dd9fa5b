/*
 * Picks the tokenizer class to restore from an archive's type name, and holds the word splitting
 * and normalizing steps that tokenizers build on.
 */
#include "search/tokenizers/Tokenizer.h"

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "search/tokenizers/DefaultTokenizer.h"
#include "search/tokenizers/WordKGrams.h"
#include "text/PorterStemmer.h"
#include "text/StringManipulation.h"
#include "utils/Ascii.h"

namespace kestrin::search {

TokenizerPtr Tokenizer::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == DefaultTokenizer::kType) {
    return DefaultTokenizer::fromArchive(archive);
  }
  if (type == WordKGrams::kType) {
    return WordKGrams::fromArchive(archive);
  }
  // An unknown type name fails here, so a new tokenizer class needs its own branch above before
  // its archives can be loaded.
  throw std::invalid_argument("Invalid tokenizer type '" + type + "'.");
}

std::vector<std::string> searchWords(const std::string& input) {
  // Punctuation turns into a separator and does not vanish, so "e-mail" gives "e" and "mail".
  return text::splitOnWhiteSpace(text::replacePunctuation(input, ' '));
}

std::vector<std::string> normalizeTokens(std::vector<std::string> tokens, bool stem,
                                         bool lowercase) {
  // stemAll does the lower-casing itself when asked, so this branch must not be followed by the
  // loop below.
  if (stem) {
    return text::porter_stemmer::stemAll(tokens, lowercase);
  }
  if (lowercase) {
    for (std::string& token : tokens) {
      token = ascii::toLower(token);
    }
  }
  return tokens;
}

}  // namespace kestrin::search
