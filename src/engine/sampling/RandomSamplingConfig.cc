/*
 * Builds the index for sampling that ignores the weights and states its memory cost for the layer
 * size check. It also registers the type with cereal; the archive header comes first because
 * registration binds only archives already included.
 */
#include "archive/BinaryArchives.h"

#include "engine/sampling/RandomSamplingConfig.h"

#include "engine/sampling/RandomSampler.h"

namespace kestrin::vorn {

std::shared_ptr<NeuronIndex> RandomSamplingConfig::makeNeuronIndex(uint32_t dim, uint32_t) const {
  return std::make_shared<RandomSampler>(dim);
}

// Four bytes per neuron whatever the input size: 1000 neurons take 4000 bytes.
uint64_t RandomSamplingConfig::indexBytes(uint32_t dim, uint32_t, const std::string&) const {
  // The neurons in a shuffled order.
  return uint64_t{dim} * sizeof(uint32_t);
}

}  // namespace kestrin::vorn

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::RandomSamplingConfig,
                               "kestrin::vorn::RandomSamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::SamplingConfig,
                                     kestrin::vorn::RandomSamplingConfig)
