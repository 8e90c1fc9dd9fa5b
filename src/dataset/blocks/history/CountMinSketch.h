#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

class QuantityHistoryTracker;

// Approximate running sums per key text in fixed memory: `rows` hash rows of
// `range` counters each, row i hashing with the seed 341 × (i + 1). Adds
// from many threads at once lose nothing; an estimate read meanwhile sees
// each counter before or after any of them.
class CountMinSketch {
 public:
  // Refuses rows or range of 0, and counters the machine cannot hold naming
  // "rows * range".
  CountMinSketch(uint32_t rows, uint64_t range);

  // What the constructor allocates: the memory check's count. Refuses sizes
  // past 2^40 bytes as util::arrayBytes does.
  static uint64_t bytes(uint32_t rows, uint64_t range);

  void add(const std::string& key, float value);

  // The smallest of the key's counters.
  float estimate(const std::string& key) const;

  void clear();

  uint32_t rows() const { return _rows; }
  uint64_t range() const { return _range; }

 private:
  friend class cereal::access;
  friend class QuantityHistoryTracker;

  // Only the target of reading.
  CountMinSketch() = default;

  // rows, range, the counters and the seeds; reading refuses a sketch whose
  // arrays do not hold rows × range counters and rows seeds.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  uint64_t counterIndex(uint32_t row, const std::string& key) const;

  uint32_t _rows = 0;
  uint64_t _range = 0;
  std::vector<float> _counters;
  std::vector<uint32_t> _seeds;
};

}  // namespace kestrin::dataset
