#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sampling/SamplingConfig.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Locality-sensitive sampling with signed random projections: `num_tables`
// tables keyed by `hashes_per_table` sign bits (2^hashes_per_table buckets),
// each bucket keeping at most `reservoir_size` neurons. Only read from
// stored models; nothing else builds one.
class FastSRPSamplingConfig final : public SamplingConfig {
 public:
  FastSRPSamplingConfig(uint32_t num_tables, uint32_t hashes_per_table, uint32_t reservoir_size);

  // The hash function's seed is drawn before the table's.
  std::shared_ptr<NeuronIndex> makeNeuronIndex(uint32_t dim, uint32_t input_dim) const final;

  uint64_t indexBytes(uint32_t dim, uint32_t input_dim, const std::string& name) const final;

  uint32_t numTables() const { return _num_tables; }
  uint32_t hashesPerTable() const { return _hashes_per_table; }
  uint32_t reservoirSize() const { return _reservoir_size; }

  template <class Archive>
  void serialize(Archive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading.
  FastSRPSamplingConfig() = default;

  uint32_t _num_tables = 0;
  uint32_t _hashes_per_table = 0;
  uint32_t _reservoir_size = 0;
};

}  // namespace kestrin::vorn
