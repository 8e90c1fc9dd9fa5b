#include "engine/sampling/SamplingConfig.h"

#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {

namespace {

// Random numbers each table draws for sampling its full reservoirs.
constexpr uint64_t kMaxRand = 10000;

}  // namespace

std::shared_ptr<hashtable::SampledHashTable> SamplingConfig::makeSampledHashTable(
    uint64_t num_tables, uint64_t reservoir_size, uint64_t range) {
  return std::make_shared<hashtable::SampledHashTable>(num_tables, reservoir_size, range,
                                                       global_random::nextSeed(), kMaxRand);
}

}  // namespace kestrin::vorn
