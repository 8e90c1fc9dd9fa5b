/*
 * Tokenizes text into plain words plus joined letter pairs, and archives the two flags that shape
 * the result so that an equal tokenizer can be rebuilt.
 */
#include "search/tokenizers/DefaultTokenizer.h"

#include "archive/ArchiveTree.h"
#include "search/tokenizers/JoinedWords.h"

namespace kestrin::search {

std::vector<std::string> DefaultTokenizer::tokenize(const std::string& input) const {
  std::vector<std::string> tokens = searchWords(input);
  std::vector<std::string> joined = joinedWords(input);
  // Joined forms go after all the words, not beside their parts, and before normalizing, so
  // stemming and lower-casing reach them too.
  tokens.insert(tokens.end(), std::make_move_iterator(joined.begin()),
                std::make_move_iterator(joined.end()));
  return normalizeTokens(std::move(tokens), _stem, _lowercase);
}

ar::ArchivePtr DefaultTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str(kType));
  // fromArchive reads these same keys back.
  map->set("stem", ar::boolean(_stem));
  map->set("lowercase", ar::boolean(_lowercase));
  return map;
}

std::shared_ptr<DefaultTokenizer> DefaultTokenizer::fromArchive(const ar::Archive& archive) {
  bool stem = archive.getAs<bool>("stem");
  bool lowercase = archive.getAs<bool>("lowercase");
  return make(stem, lowercase);
}

}  // namespace kestrin::search
