#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "vector/VornVector.h"

namespace kestrin::dataset {

// A first-in-first-out buffer of rows, a row holding one vector per output
// dataset. With shuffling, every inserted row swaps with a uniformly drawn
// row of the buffer, an online shuffle over the stream. Owns its vectors.
class VectorBuffer {
 public:
  // Refuses 0 datasets.
  VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets);

  // Takes the row over; refuses a row without one vector per dataset.
  void insert(std::vector<VornVector>&& row);

  // The oldest row, in dataset order; none when the buffer is empty.
  std::optional<std::vector<VornVector>> pop();

  size_t size() const { return _queues.front().size(); }

 private:
  // Swaps the row just inserted with a uniformly drawn position, the same in
  // every queue so that rows stay aligned.
  void swapWithRandom();

  bool _shuffle;
  std::mt19937 _generator;
  std::vector<std::deque<VornVector>> _queues;
};

}  // namespace kestrin::dataset
