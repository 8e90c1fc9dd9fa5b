#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hashing/HashFunction.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashing {

// One-permutation MinHash over sets of integer ids, an estimator of Jaccard
// similarity. Each id is hashed once; the 32-bit hash range is cut into
// hashes_per_table * num_tables bins that keep their smallest hash, and the
// bins of a table are combined into its hash. Values are ignored and order
// and repetition of the ids do not matter. It has no archive-tree form.
class DensifiedMinHash final : public HashFunction {
 public:
  DensifiedMinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range, uint32_t seed);

  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;

  // Always throws: sets of ids have no dense form.
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  std::unique_ptr<HashFunction> copyWithNewSeed() const final;

  std::string name() const final { return "DensifiedMinhash"; }

  uint32_t hashesPerTable() const { return _hashes_per_table; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  DensifiedMinHash() = default;

  // Refuses stored fields that would divide by zero or index past the bins.
  void checkLoaded() const;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

  uint32_t _hashes_per_table = 0;
  uint32_t _num_bins = 0;
  // The width of one bin of the 32-bit hash range; the last bin also takes
  // the remainder.
  uint32_t _binsize = 0;
  uint32_t _seed = 0;
};

}  // namespace kestrin::hashing
