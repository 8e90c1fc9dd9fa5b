#include "archive/BinaryArchives.h"

#include "hashing/FastSRP.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

#include "hashing/Densification.h"
#include "hashing/FamilyChecks.h"
#include "hashing/HashScratch.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::hashing {

namespace {

constexpr const char* kFastSRPFamily = "FastSRP";
constexpr uint32_t kBinsize = 8;
constexpr uint32_t kMaxHashesPerTable = 31;
constexpr float kNoSum = -3.4028235e38f;

// Validates the construction parameters and returns the range they give.
uint32_t validatedFastSRPRange(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
                               uint32_t range) {
  if (hashes_per_table >= kMaxHashesPerTable) {
    throw std::invalid_argument("For now, we require <31 SRP per hash");
  }
  // No bits make one table hash of range 1, and no tables make no hashes;
  // both hash. An input dimension of 0 would divide by zero below, and a
  // range of 0 reduce modulo 0.
  util::validateGreaterThanZero(input_dim, "input_dim");
  util::validateGreaterThanZero(range, "range");
  util::checkedProduct(hashes_per_table, num_tables, "hashes_per_table * num_tables");
  return std::min(uint32_t(1) << hashes_per_table, range);
}

// ceil(8 × num_hashes / input_dim) in double precision. input_dim is at least
// 1, so a count past 32 bits makes the tables' length pass them too.
uint32_t permutationCount(uint32_t input_dim, uint32_t num_hashes) {
  const auto permutations =
      static_cast<uint64_t>(std::ceil(double(kBinsize) * num_hashes / input_dim));
  return util::checkedNarrow(permutations, "input_dim * permutations");
}

// log2 of the bin count, truncated. No bins (log2 is minus infinity, which no
// unsigned conversion defines) give 0, as one bin does.
uint32_t logNumHashes(uint32_t num_hashes) {
  return num_hashes == 0 ? 0 : static_cast<uint32_t>(std::log2(double(num_hashes)));
}

// The product that the tables' size follows, for their refusal to name. The
// permutations cover the bins once, so the bins set the tables' size unless
// one permutation of the input alone outnumbers them.
const char* tablesName(uint32_t input_dim, uint32_t num_hashes) {
  return uint64_t(num_hashes) * kBinsize > input_dim ? "hashes_per_table * num_tables"
                                                     : "input_dim * permutations";
}

}  // namespace

FastSRP::FastSRP(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
                 uint32_t seed)
    : HashFunction(num_tables,
                   validatedFastSRPRange(input_dim, hashes_per_table, num_tables, range)),
      _hashes_per_table(hashes_per_table),
      _num_hashes(hashes_per_table * num_tables),
      _log_num_hashes(logNumHashes(_num_hashes)),
      _input_dim(input_dim),
      _binsize(kBinsize),
      _permutations(permutationCount(input_dim, _num_hashes)) {
  drawTables(seed);
}

uint64_t FastSRP::tableBytes(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables) {
  util::validateGreaterThanZero(input_dim, "input_dim");
  const uint32_t num_hashes =
      util::checkedProduct(hashes_per_table, num_tables, "hashes_per_table * num_tables");
  const uint32_t total = util::checkedProduct(input_dim, permutationCount(input_dim, num_hashes),
                                              "input_dim * permutations");
  const char* name = tablesName(input_dim, num_hashes);
  // A sign, a bin and a position per entry, and the order each permutation
  // shuffles.
  return util::arrayBytes({total}, sizeof(int8_t) + 2 * sizeof(uint32_t), name) +
         util::arrayBytes({input_dim}, sizeof(uint32_t), name);
}

void FastSRP::drawTables(uint32_t seed) {
  const uint32_t total = _input_dim * _permutations;
  util::checkedArrayBytes({tableBytes(_input_dim, _hashes_per_table, numTables())}, 1,
                          tablesName(_input_dim, _num_hashes));
  std::mt19937 generator(seed);
  _rand_double_hash_seed = static_cast<uint32_t>(generator());
  _rand_signs.resize(total);
  for (int8_t& sign : _rand_signs) {
    sign = (generator() & 1) ? -1 : 1;
  }

  // Each permutation shuffles on from the order the previous one left.
  _bin_map.resize(total);
  _positions.resize(total);
  std::vector<uint32_t> order(_input_dim);
  std::iota(order.begin(), order.end(), 0u);
  for (uint32_t p = 0; p < _permutations; p++) {
    random::shuffle(order.begin(), order.end(), generator);
    uint32_t offset = p * _input_dim;
    for (uint32_t r = 0; r < _input_dim; r++) {
      _bin_map[offset + order[r]] = (offset + r) / kBinsize;
      _positions[offset + order[r]] = (offset + r) % kBinsize;
    }
  }
}

void FastSRP::checkLoaded() const {
  if (range() == 0) {
    throw corruptHashFunction(kFastSRPFamily, "range must be greater than 0.");
  }
  if (_input_dim == 0) {
    throw corruptHashFunction(kFastSRPFamily, "input_dim must be greater than 0.");
  }
  if (_hashes_per_table >= kMaxHashesPerTable) {
    throw corruptHashFunction(kFastSRPFamily, "hashes_per_table must be at most 30, found " +
                                                  std::to_string(_hashes_per_table) + ".");
  }
  checkLoadedBinCount(kFastSRPFamily, "num_hashes", _num_hashes, _hashes_per_table, numTables());
  uint64_t total = uint64_t(_input_dim) * _permutations;
  if (_bin_map.size() != total || _positions.size() != total || _rand_signs.size() != total) {
    throw corruptHashFunction(
        kFastSRPFamily,
        "bin_map, positions and rand_signs must hold input_dim * permutations = " +
            std::to_string(total) + " entries, found " + std::to_string(_bin_map.size()) + ", " +
            std::to_string(_positions.size()) + " and " + std::to_string(_rand_signs.size()) + ".");
  }
  if (total < _num_hashes) {
    throw corruptHashFunction(kFastSRPFamily, "rand_signs must hold a sign for each of the " +
                                                  std::to_string(_num_hashes) + " bins.");
  }
}

template <class Dimension>
uint32_t* FastSRP::signBits(Dimension dimension, const float* values, uint32_t length,
                            HashScratch& scratch) const {
  const uint32_t num_hashes = _num_hashes;
  uint32_t* bits = scratch.bins();
  float* sums = scratch.scores();
  std::fill_n(bits, num_hashes, kEmptyBin);
  std::fill_n(sums, num_hashes, kNoSum);
  for (uint32_t p = 0; p < _permutations; p++) {
    const uint32_t* bins = _bin_map.data() + size_t(p) * _input_dim;
    for (uint32_t j = 0; j < length; j++) {
      // The tail of the last permutation holds bins past num_hashes.
      uint32_t bin = bins[dimension(j)];
      if (bin >= num_hashes) {
        continue;
      }
      float sum = (sums[bin] != kNoSum ? sums[bin] : -0.0f) + _rand_signs[bin] * values[j];
      sums[bin] = sum;
      // Negative and NaN sums set the bit; -0.0 does not.
      bits[bin] = !(sum >= 0);
    }
  }
  return bits;
}

void FastSRP::hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                         uint32_t* output) const {
  checkSparseIndices(kFastSRPFamily, indices, length, _input_dim);
  HashScratch scratch(_num_hashes, /* with_scores= */ true);
  uint32_t* bits = signBits([indices](uint32_t j) { return indices[j]; }, values, length, scratch);
  densifyHashes(bits, _num_hashes);
  combine(bits, output);
}

void FastSRP::hashDense(const float* values, uint32_t dim, uint32_t* output) const {
  if (dim != _input_dim) {
    throw std::invalid_argument("FastSRP hash function got a dense input of " +
                                std::to_string(dim) + " values, but its input_dim is " +
                                std::to_string(_input_dim) + ".");
  }
  // A full-length dense input reaches every bin, so none needs densifying.
  HashScratch scratch(_num_hashes, /* with_scores= */ true);
  combine(signBits([](uint32_t j) { return j; }, values, dim, scratch), output);
}

void FastSRP::combine(const uint32_t* bits, uint32_t* output) const {
  for (uint32_t table = 0; table < numTables(); table++) {
    const uint32_t* table_bits = bits + size_t(table) * _hashes_per_table;
    uint32_t hash = 0;
    for (uint32_t k = 0; k < _hashes_per_table; k++) {
      hash += table_bits[k] << (_hashes_per_table - 1 - k);
    }
    output[table] = hash % range();
  }
}

std::unique_ptr<HashFunction> FastSRP::copyWithNewSeed() const {
  return std::make_unique<FastSRP>(_input_dim, _hashes_per_table, numTables(), range(),
                                   global_random::nextSeed());
}

template <class BinaryArchive>
void FastSRP::save(BinaryArchive& archive) const {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_hashes, _log_num_hashes,
          _input_dim, _binsize, _permutations, _rand_double_hash_seed, _bin_map, _positions,
          _rand_signs);
}

template <class BinaryArchive>
void FastSRP::load(BinaryArchive& archive) {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_hashes, _log_num_hashes,
          _input_dim, _binsize, _permutations, _rand_double_hash_seed, _bin_map, _positions,
          _rand_signs);
  checkLoaded();
}

}  // namespace kestrin::hashing

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::hashing::FastSRP, "kestrin::hashing::FastSRP")
