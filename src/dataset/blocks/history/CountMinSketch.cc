/*
 * Keeps approximate sums per key in a flat array of counters, laid out row after row. add raises
 * one counter in each row, and estimate takes the smallest, the one least inflated by colliding
 * keys; if no value added is negative, collisions can only make it too high. Both find their
 * counters through counterIndex and touch them atomically, whereas clear writes plainly and must
 * not run alongside them.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/history/CountMinSketch.h"

#include <cereal/types/vector.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <utility>

#include "hashing/MurmurHash.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {
namespace {

constexpr uint32_t kSeedBase = 341;

}  // namespace

CountMinSketch::CountMinSketch(uint32_t rows, uint64_t range) : _rows(rows), _range(range) {
  util::validateGreaterThanZero(rows, "rows");
  util::validateGreaterThanZero(range, "range");
  // Tested by division because the product itself could wrap; rows is known to be non-zero here.
  if (range > std::numeric_limits<uint64_t>::max() / rows) {
    throw std::invalid_argument("Invalid parameter: rows times range must fit in 64 bits.");
  }
  util::checkedArrayBytes({bytes(rows, range)}, 1, "rows * range");
  _counters.assign(rows * range, 0.0F);
  _seeds.reserve(rows);
  for (uint32_t row = 0; row < rows; row++) {
    // Rows 0, 1 and 2 get 341, 682 and 1023. Different seeds keep two keys that collide in one row
    // from colliding in all of them as a matter of course.
    _seeds.push_back(kSeedBase * (row + 1));
  }
}

uint64_t CountMinSketch::bytes(uint32_t rows, uint64_t range) {
  // For 3 rows of 1000 counters: 12000 bytes of floats plus 12 of seeds.
  return util::arrayBytes({rows, range}, sizeof(float), "rows * range") +
         uint64_t{rows} * sizeof(uint32_t);
}

uint64_t CountMinSketch::counterIndex(uint32_t row, const std::string& key) const {
  const uint32_t hash =
      hashing::MurmurHash(key.data(), static_cast<uint32_t>(key.size()), _seeds[row]);
  // With a range of 1000, a hash of 12345 in row 2 gives 2000 + 345 = 2345.
  return row * _range + hash % _range;
}

void CountMinSketch::add(const std::string& key, float value) {
  // Relaxed order is enough, as no other data is published through the counters. The rows are not
  // updated as a unit, so a concurrent estimate may see an add in some rows only.
  for (uint32_t row = 0; row < _rows; row++) {
    std::atomic_ref<float>(_counters[counterIndex(row, key)])
        .fetch_add(value, std::memory_order_relaxed);
  }
}

float CountMinSketch::estimate(const std::string& key) const {
  float smallest = std::numeric_limits<float>::max();
  for (uint32_t row = 0; row < _rows; row++) {
    // atomic_ref needs a mutable object; the load does not write it.
    auto& counter = const_cast<float&>(_counters[counterIndex(row, key)]);
    smallest = std::min(smallest, std::atomic_ref<float>(counter).load(std::memory_order_relaxed));
  }
  return smallest;
}

void CountMinSketch::clear() { std::fill(_counters.begin(), _counters.end(), 0.0F); }

template <class Archive>
void CountMinSketch::save(Archive& archive) const {
  archive(_rows, _range, _counters, _seeds);
}

template <class Archive>
void CountMinSketch::load(Archive& archive) {
  uint32_t rows;
  uint64_t range;
  std::vector<float> counters;
  std::vector<uint32_t> seeds;
  archive(rows, range, counters, seeds);
  // Division and remainder stand in for rows * range, which could overflow on corrupt sizes. Both
  // are needed: 6 counters in 4 rows give a quotient of 1, and only the remainder 2 shows the
  // mismatch.
  if (rows == 0 || range == 0 || counters.size() / rows != range || counters.size() % rows != 0 ||
      seeds.size() != rows) {
    throw std::invalid_argument("Corrupt archive: a count-min sketch of " + std::to_string(rows) +
                                " rows of " + std::to_string(range) + " counters holds " +
                                std::to_string(counters.size()) + " counters and " +
                                std::to_string(seeds.size()) + " seeds.");
  }
  // Set only after the checks, so a refused archive leaves the sketch as it was.
  _rows = rows;
  _range = range;
  _counters = std::move(counters);
  _seeds = std::move(seeds);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(CountMinSketch)

}  // namespace kestrin::dataset
