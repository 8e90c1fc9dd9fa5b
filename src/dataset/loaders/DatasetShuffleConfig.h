#pragma once

#include <cstdint>

#include "utils/random/GlobalRandom.h"

namespace kestrin::dataset {

// How a dataset loader shuffles: rows kept in the buffer beyond what a load
// takes (so that rows mix across loads), and the buffer generator's seed.
struct DatasetShuffleConfig {
  // What callers without settings of their own use.
  DatasetShuffleConfig() : DatasetShuffleConfig(64000, global_random::nextSeed()) {}

  DatasetShuffleConfig(uint64_t min_vecs_in_buffer, uint32_t seed)
      : min_vecs_in_buffer(min_vecs_in_buffer), seed(seed) {}

  uint64_t min_vecs_in_buffer;
  uint32_t seed;
};

}  // namespace kestrin::dataset
