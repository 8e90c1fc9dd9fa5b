/*
 * Builds an LshIndex from a FastSRP hash function and a sampled hash table, where the number of
 * sign bits per key also sets the number of buckets. indexBytes follows the same steps as
 * makeNeuronIndex to count the memory without building anything. The three parameters are saved
 * and loaded through cereal.
 */
#include "archive/BinaryArchives.h"

#include "engine/sampling/FastSRPSamplingConfig.h"

#include <algorithm>
#include <limits>

#include "engine/sampling/LshIndex.h"
#include "hashing/FastSRP.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {

FastSRPSamplingConfig::FastSRPSamplingConfig(uint32_t num_tables, uint32_t hashes_per_table,
                                             uint32_t reservoir_size)
    : _num_tables(num_tables),
      _hashes_per_table(hashes_per_table),
      _reservoir_size(reservoir_size) {}

std::shared_ptr<NeuronIndex> FastSRPSamplingConfig::makeNeuronIndex(uint32_t dim,
                                                                    uint32_t input_dim) const {
  // FastSRP refuses 31 or more bits per key, so the table's range below
  // cannot overflow once it is made.
  auto hash_fn = std::make_shared<hashing::FastSRP>(input_dim, _hashes_per_table, _num_tables,
                                                    std::numeric_limits<uint32_t>::max(),
                                                    global_random::nextSeed());
  // Each sign bit doubles the buckets: 8 bits per key give 256 per table.
  auto hash_table =
      makeSampledHashTable(_num_tables, _reservoir_size, uint64_t{1} << _hashes_per_table);
  // The LshIndex constructor throws if the two parts differ in their number of tables or if a hash
  // could exceed the table's range.
  return std::make_shared<LshIndex>(dim, std::move(hash_fn), std::move(hash_table));
}

uint64_t FastSRPSamplingConfig::indexBytes(uint32_t dim, uint32_t input_dim,
                                           const std::string& name) const {
  // In the order makeNeuronIndex makes them, so that the function's
  // refusals come first.
  const uint64_t function_bytes =
      hashing::FastSRP::tableBytes(input_dim, _hashes_per_table, _num_tables);
  // The cap at 63 keeps the 64-bit shift defined whatever the key width.
  return function_bytes + lshIndexBytes(dim, _num_tables, _reservoir_size,
                                        uint64_t{1} << std::min<uint32_t>(_hashes_per_table, 63),
                                        name);
}

template <class Archive>
void FastSRPSamplingConfig::serialize(Archive& archive) {
  // The order of the fields is the stored layout, for saving and loading alike.
  archive(_num_tables, _hashes_per_table, _reservoir_size);
}

KESTRIN_AR_INSTANTIATE_SERIALIZE(FastSRPSamplingConfig)

}  // namespace kestrin::vorn

// Saved files carry this name to find the type again on loading, so renaming the class must leave
// the string unchanged.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::FastSRPSamplingConfig,
                               "kestrin::vorn::FastSRPSamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::SamplingConfig,
                                     kestrin::vorn::FastSRPSamplingConfig)
