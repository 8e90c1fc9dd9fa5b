/*
 * Rebuilds a tag from its archive by the stored kind number; an unknown kind is an error, so a new
 * tag class needs its own branch here.
 */
#include "ner/NerTag.h"

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "ner/NerLearnedTag.h"

namespace kestrin::data::ner {

NerTagPtr NerTag::fromArchive(const ar::Archive& archive) {
  const auto type = static_cast<uint32_t>(archive.getAs<uint64_t>("type"));
  if (type != NerLearnedTag::kArchiveType) {
    throw std::runtime_error("Unknown Tag Type " + std::to_string(type) + " found.");
  }
  return std::make_shared<NerLearnedTag>(archive);
}

}  // namespace kestrin::data::ner
