/*
 * Turns a text into character k-grams by splitting it into words, normalizing them and cutting
 * each one into windows. The settings are fixed at construction, and tokenize only reads them.
 * Saving and loading go through an archive map whose keys have to agree on both sides.
 */
#include "search/tokenizers/WordKGrams.h"

#include "archive/ArchiveTree.h"
#include "text/CharKGrams.h"

namespace kestrin::search {

std::vector<std::string> WordKGrams::tokenize(const std::string& input) const {
  // Normalizing comes before cutting, so the grams are pieces of the stems. With k = 3, soft
  // start, whole words and no stemming, "cats" gives "cats", "c", "ca", "cat", "ats".
  std::vector<std::string> words = normalizeTokens(searchWords(input), _stem, _lowercase);
  std::vector<std::string> grams = text::wordLevelCharKGrams(words, _k, 1, _soft_start);
  if (!_include_whole_words) {
    return grams;
  }
  // The grams go after all the words, not after the word each came from.
  words.insert(words.end(), std::make_move_iterator(grams.begin()),
               std::make_move_iterator(grams.end()));
  return words;
}

ar::ArchivePtr WordKGrams::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str(kType));
  map->set("k", ar::u64(_k));
  map->set("soft_start", ar::boolean(_soft_start));
  map->set("include_whole_words", ar::boolean(_include_whole_words));
  map->set("stem", ar::boolean(_stem));
  map->set("lowercase", ar::boolean(_lowercase));
  return map;
}

// Reads the same keys that toArchive writes, so a key renamed in one must be renamed in the other.
std::shared_ptr<WordKGrams> WordKGrams::fromArchive(const ar::Archive& archive) {
  // Saved as the 32-bit k widened; only its low bits are meaningful.
  auto k = static_cast<uint32_t>(archive.getAs<uint64_t>("k"));
  bool soft_start = archive.getAs<bool>("soft_start");
  bool include_whole_words = archive.getAs<bool>("include_whole_words");
  bool stem = archive.getAs<bool>("stem");
  bool lowercase = archive.getAs<bool>("lowercase");
  return make(k, soft_start, include_whole_words, stem, lowercase);
}

}  // namespace kestrin::search
