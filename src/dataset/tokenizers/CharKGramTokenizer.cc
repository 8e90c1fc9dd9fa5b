/*
 * Tokenizes text into character k-grams and hashes them into ids. Tokenizing and explaining an id
 * both start from the same k-gram split, so an id can be traced back to its text. The object
 * persists either as an archive tree or as a cereal binary body.
 */
#include "archive/BinaryArchives.h"

#include "dataset/tokenizers/CharKGramTokenizer.h"

#include <cereal/types/base_class.hpp>

#include "archive/ArchiveTree.h"
#include "dataset/TokenHashing.h"
#include "text/CharKGrams.h"

namespace kestrin::dataset {

std::vector<uint32_t> CharKGramTokenizer::tokenize(const std::string& text) const {
  return hashTokens(toStrings(text));
}

std::string CharKGramTokenizer::getResponsibleWord(const std::string& text, uint32_t token) const {
  return tokenWithHash(toStrings(text), token);
}

ar::ArchivePtr CharKGramTokenizer::toArchive() const {
  auto map = ar::Map::make();
  // TextTokenizer::fromArchive selects the class by this exact string and then reads "k" as a
  // 64-bit value.
  map->set("type", ar::str("char_k_gram"));
  map->set("k", ar::u64(_k));
  return map;
}

std::vector<std::string> CharKGramTokenizer::toStrings(const std::string& text) const {
  return text::charKGrams(text, _k);
}

template <class BinaryArchive>
void CharKGramTokenizer::save(BinaryArchive& archive) const {
  // The field order must match load, since a binary body carries no field names.
  archive(cereal::base_class<TextTokenizer>(this), _k);
}

template <class BinaryArchive>
void CharKGramTokenizer::load(BinaryArchive& archive) {
  archive(cereal::base_class<TextTokenizer>(this), _k);
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::CharKGramTokenizer,
                               "kestrin::dataset::CharKGramTokenizer")
