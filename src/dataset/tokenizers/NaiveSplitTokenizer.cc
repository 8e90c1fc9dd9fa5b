/*
 * Splits text on a single delimiter byte and hashes the pieces into ids. Tokenizing and explaining
 * an id share that split, so both see the same tokens. The delimiter is the only state, and both
 * the archive tree and the binary body carry it.
 */
#include "archive/BinaryArchives.h"

#include "dataset/tokenizers/NaiveSplitTokenizer.h"

#include <cereal/types/base_class.hpp>

#include "archive/ArchiveTree.h"
#include "dataset/TokenHashing.h"
#include "text/StringManipulation.h"

namespace kestrin::dataset {

std::vector<uint32_t> NaiveSplitTokenizer::tokenize(const std::string& text) const {
  return hashTokens(toStrings(text));
}

std::string NaiveSplitTokenizer::getResponsibleWord(const std::string& text, uint32_t token) const {
  return tokenWithHash(toStrings(text), token);
}

ar::ArchivePtr NaiveSplitTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("naive_split"));
  // Stored as a character because TextTokenizer::fromArchive reads this key back as a char.
  map->set("delimiter", ar::character(_delimiter));
  return map;
}

std::vector<std::string> NaiveSplitTokenizer::toStrings(const std::string& text) const {
  return text::split(text, _delimiter);
}

template <class BinaryArchive>
void NaiveSplitTokenizer::save(BinaryArchive& archive) const {
  archive(cereal::base_class<TextTokenizer>(this), _delimiter);
}

template <class BinaryArchive>
void NaiveSplitTokenizer::load(BinaryArchive& archive) {
  // Reads in the order save wrote; changing one without the other breaks existing bodies.
  archive(cereal::base_class<TextTokenizer>(this), _delimiter);
}

}  // namespace kestrin::dataset

// This name identifies the type in polymorphic binary archives, so renaming it makes stored ones
// unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::NaiveSplitTokenizer,
                               "kestrin::dataset::NaiveSplitTokenizer")
