#include "engine/sampling/SamplingConfig.h"

#include <omp.h>

#include <algorithm>

#include "utils/parsing/Validation.h"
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

uint64_t SamplingConfig::lshIndexBytes(uint32_t dim, uint64_t num_tables, uint64_t reservoir_size,
                                       uint64_t range, const std::string& name) {
  // The build hashes the neurons in chunks of at most 2^22 hashes, and 16
  // rows at a time on each thread.
  constexpr uint64_t kBuildChunkHashes = uint64_t{1} << 22;
  constexpr uint64_t kRowsPerBlock = 16;
  const auto threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  const uint64_t chunk_rows =
      std::max(kRowsPerBlock, kBuildChunkHashes / std::max<uint64_t>(num_tables, 1) /
                                  kRowsPerBlock * kRowsPerBlock);
  return hashtable::SampledHashTable::storageBytes(num_tables, range, reservoir_size, name) +
         hashtable::SampledHashTable::randomNumberBytes(kMaxRand) +
         uint64_t{dim} * sizeof(uint32_t) +
         util::arrayBytes({std::min<uint64_t>(chunk_rows, dim), num_tables}, sizeof(uint32_t),
                          name) +
         util::arrayBytes({threads, kRowsPerBlock, num_tables}, sizeof(uint32_t), name);
}

}  // namespace kestrin::vorn
