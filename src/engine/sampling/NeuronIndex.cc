#include "engine/sampling/NeuronIndex.h"

#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"
#include "engine/sampling/LshIndex.h"
#include "engine/sampling/RandomSampler.h"

namespace kestrin::vorn {

std::shared_ptr<NeuronIndex> NeuronIndex::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "lsh_index") {
    return LshIndex::fromArchive(archive);
  }
  if (type == "random_sampler") {
    return RandomSampler::fromArchive(archive);
  }
  if (type == "none") {
    return nullptr;
  }
  throw std::invalid_argument("Invalid neuron index type '" + type + "'.");
}

}  // namespace kestrin::vorn
