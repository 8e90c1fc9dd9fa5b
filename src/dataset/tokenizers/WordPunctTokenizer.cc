/*
 * Cuts text into token strings through toStrings and derives both the ids and the reverse lookup
 * from that one split, so an id from tokenize is searched among the same strings. The object has
 * no fields of its own; serialization passes on only the base class.
 */
#include "archive/BinaryArchives.h"

#include "dataset/tokenizers/WordPunctTokenizer.h"

#include <cereal/types/base_class.hpp>

#include "archive/ArchiveTree.h"
#include "dataset/TokenHashing.h"
#include "text/StringManipulation.h"

namespace kestrin::dataset {

std::vector<uint32_t> WordPunctTokenizer::tokenize(const std::string& text) const {
  return hashTokens(toStrings(text));
}

std::string WordPunctTokenizer::getResponsibleWord(const std::string& text, uint32_t token) const {
  // Needs the text that produced the id, because a hash alone cannot be turned back into a word.
  return tokenWithHash(toStrings(text), token);
}

ar::ArchivePtr WordPunctTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("word_punct"));
  return map;
}

std::vector<std::string> WordPunctTokenizer::toStrings(const std::string& text) const {
  return text::tokenizeSentence(text);
}

template <class BinaryArchive>
void WordPunctTokenizer::save(BinaryArchive& archive) const {
  archive(cereal::base_class<TextTokenizer>(this));
}

template <class BinaryArchive>
void WordPunctTokenizer::load(BinaryArchive& archive) {
  archive(cereal::base_class<TextTokenizer>(this));
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::WordPunctTokenizer,
                               "kestrin::dataset::WordPunctTokenizer")
