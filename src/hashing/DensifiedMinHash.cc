/*
 * Hashes a set of integer ids into one value per table by keeping the smallest Murmur hash in each
 * bin. The constructor and loading both establish a nonzero bin count and width, which hashSparse
 * divides by and indexes with unchecked. Each call works in its own scratch bins: fill, densify,
 * then combine per table and reduce to the range.
 */
#include "archive/BinaryArchives.h"

#include "hashing/DensifiedMinHash.h"

#include <cereal/types/base_class.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "hashing/Densification.h"
#include "hashing/FamilyChecks.h"
#include "hashing/HashCombine.h"
#include "hashing/HashScratch.h"
#include "hashing/MurmurHash.h"
#include "utils/Exceptions.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::hashing {

namespace {

constexpr const char* kDensifiedMinHashFamily = "DensifiedMinHash";

uint32_t validatedDensifiedMinHashRange(uint32_t hashes_per_table, uint32_t num_tables,
                                        uint32_t range) {
  util::validateGreaterThanZero(hashes_per_table, "hashes_per_table");
  util::validateGreaterThanZero(num_tables, "num_tables");
  util::validateGreaterThanZero(range, "range");
  const uint32_t bins =
      util::checkedProduct(hashes_per_table, num_tables, "hashes_per_table * num_tables");
  // Every hashing call holds one word per bin.
  util::checkedArrayBytes({HashScratch::heapBytes(bins)}, 1, "hashes_per_table * num_tables");
  return range;
}

}  // namespace

// The base class is initialized first, so the parameters are validated before the members multiply
// and divide by them. _binsize reads _num_bins, which must therefore stay declared before it.
DensifiedMinHash::DensifiedMinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
                                   uint32_t seed)
    : HashFunction(num_tables, validatedDensifiedMinHashRange(hashes_per_table, num_tables, range)),
      _hashes_per_table(hashes_per_table),
      _num_bins(hashes_per_table * num_tables),
      _binsize(std::numeric_limits<uint32_t>::max() / _num_bins),
      _seed(seed) {}

void DensifiedMinHash::checkLoaded() const {
  if (range() == 0 || _hashes_per_table == 0 || numTables() == 0 || _binsize == 0) {
    throw corruptHashFunction(
        kDensifiedMinHashFamily,
        "num_tables, range, hashes_per_table and binsize must be greater than 0.");
  }
  // With the zero checks passed, a matching count is at least 1, so `_num_bins - 1` in hashSparse
  // cannot wrap.
  checkLoadedBinCount(kDensifiedMinHashFamily, "num_bins", _num_bins, _hashes_per_table,
                      numTables());
}

void DensifiedMinHash::hashSparse(const uint32_t* indices, const float* /* values */,
                                  uint32_t length, uint32_t* output) const {
  HashScratch scratch(_num_bins);
  uint32_t* bins = scratch.bins();
  std::fill_n(bins, _num_bins, kEmptyBin);
  for (uint32_t i = 0; i < length; i++) {
    // Ids are hashed as their 4 bytes in memory, which are little-endian on
    // every supported platform.
    uint32_t hash = MurmurHash(indices + i, sizeof(uint32_t), _seed);
    // The division can give one bin too many: 6 bins are 715827882 wide, and hash 4294967295 /
    // 715827882 is 6, which the minimum brings back to bin 5.
    uint32_t bin = std::min(_num_bins - 1, hash / _binsize);
    // kEmptyBin is the largest uint32_t, so the first hash to arrive replaces it without a special
    // case.
    bins[bin] = std::min(bins[bin], hash);
  }
  // An empty set leaves no bin to borrow from, so every bin becomes 0 and the marker never reaches
  // the combining below.
  densifyHashes(bins, _num_bins);
  for (uint32_t table = 0; table < numTables(); table++) {
    const uint32_t* table_bins = bins + size_t(table) * _hashes_per_table;
    uint32_t hash = table_bins[0];
    for (uint32_t k = 1; k < _hashes_per_table; k++) {
      hash = combineHashes(hash, table_bins[k]);
    }
    output[table] = hash % range();
  }
}

void DensifiedMinHash::hashDense(const float*, uint32_t, uint32_t*) const {
  throw exceptions::NotImplemented("DensifiedMinHash cannot hash dense arrays.");
}

std::unique_ptr<HashFunction> DensifiedMinHash::copyWithNewSeed() const {
  return std::make_unique<DensifiedMinHash>(_hashes_per_table, numTables(), range(),
                                            global_random::nextSeed());
}

template <class BinaryArchive>
void DensifiedMinHash::save(BinaryArchive& archive) const {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_bins, _binsize, _seed);
}

template <class BinaryArchive>
void DensifiedMinHash::load(BinaryArchive& archive) {
  // Fields must be read in the order save writes them. The base class has to be loaded before
  // checkLoaded, which uses range() and numTables().
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_bins, _binsize, _seed);
  checkLoaded();
}

}  // namespace kestrin::hashing

// Cereal stores this name with polymorphic pointers, so changing it makes existing archives
// unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::hashing::DensifiedMinHash,
                               "kestrin::hashing::DensifiedMinHash")
