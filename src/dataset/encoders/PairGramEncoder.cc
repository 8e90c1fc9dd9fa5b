/*
 * Encodes token ids as pair-grams and refuses every request for an explanation. The encoder has no
 * settings, so its archive tree holds only the type name and its binary form only the base class
 * share.
 */
#include "archive/BinaryArchives.h"

#include "dataset/encoders/PairGramEncoder.h"

#include <cereal/types/base_class.hpp>

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "dataset/TokenHashing.h"

namespace kestrin::dataset {

std::vector<uint32_t> PairGramEncoder::encode(std::vector<uint32_t> tokens) const {
  return pairgrams(tokens.data(), static_cast<uint32_t>(tokens.size()));
}

uint32_t PairGramEncoder::explain(const std::vector<uint32_t>&, uint32_t, uint32_t) const {
  throw std::invalid_argument("Explanations are not supported for this type of encoding. ");
}

ar::ArchivePtr PairGramEncoder::toArchive() const {
  auto map = ar::Map::make();
  // TextEncoder::fromArchive compares against this exact string, so the two must change together.
  map->set("type", ar::str("pairgram"));
  return map;
}

template <class BinaryArchive>
void PairGramEncoder::save(BinaryArchive& archive) const {
  // Naming the base through base_class also tells cereal how the two types are related, which
  // saving and loading through a TextEncoder pointer needs.
  archive(cereal::base_class<TextEncoder>(this));
}

template <class BinaryArchive>
void PairGramEncoder::load(BinaryArchive& archive) {
  archive(cereal::base_class<TextEncoder>(this));
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::PairGramEncoder,
                               "kestrin::dataset::PairGramEncoder")
