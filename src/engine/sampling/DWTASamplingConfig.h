#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/sampling/SamplingConfig.h"
#include "hashing/DWTAHashFunction.h"
#include "hashtable/SampledHashTable.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Locality-sensitive sampling with DWTA hashing: `num_tables` tables of
// 2^range_pow buckets, each key made of `hashes_per_table` DWTA codes over
// bins of `binsize`, each bucket keeping at most `reservoir_size` neurons.
// Without `permutations` the hash family derives its own count.
class DWTASamplingConfig final : public SamplingConfig {
 public:
  DWTASamplingConfig(uint32_t num_tables, uint32_t hashes_per_table, uint32_t range_pow,
                     uint32_t binsize, uint32_t reservoir_size,
                     std::optional<uint32_t> permutations);

  // The hash function's seed is drawn before the table's.
  std::shared_ptr<NeuronIndex> makeNeuronIndex(uint32_t dim, uint32_t input_dim) const final;

  uint64_t indexBytes(uint32_t dim, uint32_t input_dim, const std::string& name) const final;

  std::shared_ptr<hashing::DWTAHashFunction> makeHashFunction(uint32_t input_dim) const;
  std::shared_ptr<hashtable::SampledHashTable> makeHashTable() const;

  // The parameters for a layer of `dim` outputs at `sparsity`, by the
  // experimental or the default rule; none for a dense layer (sparsity 1).
  static std::shared_ptr<DWTASamplingConfig> autotune(uint32_t dim, float sparsity,
                                                      bool experimental);
  static std::shared_ptr<DWTASamplingConfig> defaultAutotune(uint32_t dim, float sparsity);
  static std::shared_ptr<DWTASamplingConfig> experimentalAutotune(uint32_t dim, float sparsity);

  uint32_t numTables() const { return _num_tables; }
  uint32_t hashesPerTable() const { return _hashes_per_table; }
  uint32_t rangePow() const { return _range_pow; }
  uint32_t binsize() const { return _binsize; }
  uint32_t reservoirSize() const { return _reservoir_size; }
  std::optional<uint32_t> permutations() const { return _permutations; }

  template <class Archive>
  void serialize(Archive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading.
  DWTASamplingConfig() = default;

  uint32_t _num_tables = 0;
  uint32_t _hashes_per_table = 0;
  uint32_t _range_pow = 0;
  uint32_t _binsize = 0;
  uint32_t _reservoir_size = 0;
  std::optional<uint32_t> _permutations;
};

// What the buckets of the table that the default rule builds for (dim,
// sparsity) allocate: SampledHashTable::storageBytes, its slots and
// counters. Refuses a sparsity whose count of tables has no 32-bit value
// (NaN, a negative one, one past 2^32 tables), and a table past
// util::arrayBytes' bound.
uint64_t autotunedHashTableBytes(uint32_t dim, float sparsity);

// The published estimate of that table: its slots alone, 4 bytes each,
// without the counters; the bytes wrap past 64 bits. Not a memory count.
uint64_t autotunedHashTableEstimate(uint32_t dim, float sparsity);

}  // namespace kestrin::vorn
