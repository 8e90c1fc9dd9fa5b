/*
 * Keeps rows as parallel queues, one per dataset, where the same index in each queue belongs to
 * the same sample. Insertion appends to the back and, when shuffling, swaps the new row with a
 * drawn one; popping takes the fronts, so all mixing happens on the way in.
 */
#include "dataset/loaders/VectorBuffer.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "utils/random/Random.h"

namespace kestrin::dataset {

VectorBuffer::VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets)
    : _shuffle(shuffle), _generator(seed) {
  // size() and pop() read the first queue, so there must be one.
  if (num_datasets == 0) {
    throw std::invalid_argument(
        "The buffer must be for at least 1 dataset, but was constructed with a value of 0 for "
        "num_datasets.");
  }
  _queues.resize(num_datasets);
}

void VectorBuffer::insert(std::vector<VornVector>&& row) {
  // Checked before anything is moved, so a refused row leaves the queues equally long.
  if (row.size() != _queues.size()) {
    throw std::runtime_error(
        "[VectorBuffer::insert] Attempted to insert a different number of corresponding vectors "
        "than the buffer was configured with (the buffer was configured to track " +
        std::to_string(_queues.size()) + "datasets, trying to insert " +
        std::to_string(row.size()) + ").");
  }
  for (size_t i = 0; i < row.size(); i++) {
    _queues[i].push_back(std::move(row[i]));
  }
  if (_shuffle) {
    swapWithRandom();
  }
}

void VectorBuffer::swapWithRandom() {
  const size_t last = size() - 1;
  // The draw may return `last` itself, which leaves the new row in place; a lone row draws from 0
  // to 0.
  const size_t position = random::uniformInt<size_t>(_generator, 0, last);
  for (auto& queue : _queues) {
    std::swap(queue[last], queue[position]);
  }
}

std::optional<std::vector<VornVector>> VectorBuffer::pop() {
  if (_queues.front().empty()) {
    return std::nullopt;
  }
  std::vector<VornVector> row;
  row.reserve(_queues.size());
  for (auto& queue : _queues) {
    row.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return row;
}

}  // namespace kestrin::dataset
