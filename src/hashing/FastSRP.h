#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/HashFunction.h"
#include "hashing/HashScratch.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashing {

// Signed random projections, an estimator of cosine similarity. Random
// permutations of the input dimensions are cut into bins of 8 positions;
// each bin sums its inputs times the bin's random sign and gives one bit,
// set when the sum is negative, and `hashes_per_table` bits make one table
// hash. It has no archive-tree form; owners save it in the binary layout.
class FastSRP final : public HashFunction {
 public:
  // The range becomes min(2^hashes_per_table, range); hashes_per_table must
  // be below 31. With hashes_per_table 0 the range is 1 and every hash 0;
  // with num_tables 0 hashing writes nothing.
  FastSRP(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
          uint32_t seed);

  // Refuses an index at or above the input dimension.
  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;

  // Refuses an input whose length is not the input dimension.
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  std::unique_ptr<HashFunction> copyWithNewSeed() const final;

  std::string name() const final { return "FastSRP"; }

  uint32_t hashesPerTable() const { return _hashes_per_table; }
  uint32_t inputDim() const { return _input_dim; }

  // What drawing the tables of these parameters holds at once, which the
  // constructor refuses before drawing when the machine cannot give it.
  static uint64_t tableBytes(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables);

 private:
  friend class cereal::access;

  // Only the target of loading.
  FastSRP() = default;

  void drawTables(uint32_t seed);

  // The sign bit of every bin over `length` input values, the j-th at input
  // dimension `dimension(j)`, in the scratch bins; bins no input
  // reached hold the empty marker.
  template <class Dimension>
  uint32_t* signBits(Dimension dimension, const float* values, uint32_t length,
                     HashScratch& scratch) const;

  void combine(const uint32_t* bits, uint32_t* output) const;

  // Refuses stored fields that would make hashing read past its tables,
  // shift out of range or reduce modulo 0.
  void checkLoaded() const;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

  uint32_t _hashes_per_table = 0;
  uint32_t _num_hashes = 0;
  // Kept with the object for its binary layout; hashing does not use it.
  uint32_t _log_num_hashes = 0;
  uint32_t _input_dim = 0;
  uint32_t _binsize = 0;
  uint32_t _permutations = 0;
  // Drawn and kept with the tables; hashing does not use it.
  uint32_t _rand_double_hash_seed = 0;
  // Entry p * input_dim + d: the bin of input dimension d under permutation
  // p and its position in that bin (kept, not used by hashing).
  std::vector<uint32_t> _bin_map;
  std::vector<uint32_t> _positions;
  // Entry b is the sign of bin b; all inputs of a bin share it, so only the
  // first num_hashes entries are read.
  std::vector<int8_t> _rand_signs;
};

}  // namespace kestrin::hashing
