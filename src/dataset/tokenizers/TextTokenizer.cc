/*
 * Holds what the tokenizers share: rebuilding one from its archive tree and finding the token
 * behind a hashed id. The rebuild dispatches on the stored "type" string, so a new tokenizer needs
 * a branch here that matches what its toArchive writes.
 */
#include "dataset/tokenizers/TextTokenizer.h"

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "dataset/TokenHashing.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"
#include "dataset/tokenizers/WordpieceTokenizer.h"

namespace kestrin::dataset {

std::shared_ptr<TextTokenizer> TextTokenizer::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "naive_split") {
    return std::make_shared<NaiveSplitTokenizer>(archive.getAs<char>("delimiter"));
  }
  if (type == "word_punct") {
    return std::make_shared<WordPunctTokenizer>();
  }
  if (type == "char_k_gram") {
    return std::make_shared<CharKGramTokenizer>(
        static_cast<uint32_t>(archive.getAs<uint64_t>("k")));
  }
  if (type == "wordpiece") {
    return std::make_shared<WordpieceTokenizer>(archive);
  }
  // An unknown type throws, so callers never receive a null tokenizer from here.
  throw std::invalid_argument("Invalid tokenizer type '" + type + "'.");
}

std::string TextTokenizer::tokenWithHash(const std::vector<std::string>& tokens, uint32_t token) {
  // Walking from the back finds the last token of a shared hash first, as
  // building the whole hash-to-word map would.
  std::vector<uint32_t> hashes = hashTokens(tokens);
  // The test compares before it decrements: three tokens visit 2, 1, 0, and an empty list skips
  // the loop without the unsigned index wrapping inside it.
  for (size_t i = hashes.size(); i-- > 0;) {
    if (hashes[i] == token) {
      return tokens[i];
    }
  }
  throw std::invalid_argument("Error in RCA.");
}

}  // namespace kestrin::dataset
