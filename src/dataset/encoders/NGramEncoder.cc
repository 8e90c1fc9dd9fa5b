/*
 * Encodes token ids as n-gram features and, for unigrams, traces a reduced feature back to its
 * token. The settings are written in two forms: an archive tree, which TextEncoder::fromArchive
 * reads back, and cereal's binary archives.
 */
#include "archive/BinaryArchives.h"

#include "dataset/encoders/NGramEncoder.h"

#include <cereal/types/base_class.hpp>

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "dataset/TokenHashing.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

std::vector<uint32_t> NGramEncoder::encode(std::vector<uint32_t> tokens) const {
  return ngrams(std::move(tokens), _n);
}

uint32_t NGramEncoder::explain(const std::vector<uint32_t>& tokens, uint32_t feature,
                               uint32_t dim) const {
  if (_n != 1) {
    throw std::invalid_argument("Explanations are not supported for this type of encoding.");
  }
  // The dimension is the divisor below, so zero must be refused before the loop.
  util::validateGreaterThanZero(dim, "dim");
  for (uint32_t token : tokens) {
    // With dim 10 and tokens {7, 23, 13}, feature 3 returns 23; 13 also reduces to 3 but comes
    // later.
    if (token % dim == feature) {
      return token;
    }
  }
  throw std::invalid_argument("Error in RCA");
}

ar::ArchivePtr NGramEncoder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("ngram"));
  map->set("n", ar::u64(_n));
  return map;
}

template <class BinaryArchive>
void NGramEncoder::save(BinaryArchive& archive) const {
  archive(cereal::base_class<TextEncoder>(this), _n);
}

template <class BinaryArchive>
void NGramEncoder::load(BinaryArchive& archive) {
  archive(cereal::base_class<TextEncoder>(this), _n);
}

}  // namespace kestrin::dataset

// Cereal binds a registered type only to archives whose headers are included above this line.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::NGramEncoder, "kestrin::dataset::NGramEncoder")
