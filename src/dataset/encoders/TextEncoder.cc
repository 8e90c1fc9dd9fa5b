/*
 * Rebuilds an encoder from its archive tree by comparing the "type" text with the names the
 * encoders' toArchive methods write; an unknown name throws.
 */
#include "dataset/encoders/TextEncoder.h"

#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"

namespace kestrin::dataset {

std::shared_ptr<TextEncoder> TextEncoder::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "ngram") {
    // The tree holds n in 64 bits; a value written by toArchive fits back into 32.
    return std::make_shared<NGramEncoder>(static_cast<uint32_t>(archive.getAs<uint64_t>("n")));
  }
  if (type == "pairgram") {
    return std::make_shared<PairGramEncoder>();
  }
  throw std::invalid_argument("Invalid encoder type '" + type + "'.");
}

}  // namespace kestrin::dataset
