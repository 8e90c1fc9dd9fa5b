#include "engine/sampling/NeuronIndex.h"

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
  // The MACH index writes "none": an index without a tree form reads back
  // as no index, whatever its word.
  return nullptr;
}

}  // namespace kestrin::vorn
