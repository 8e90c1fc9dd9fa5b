/*
 * Checks a buffer that holds rows of one vector per dataset and gives them back in shuffled or
 * insertion order. The vectors made by row share one neuron id, so drain can tell whether they
 * stayed together while it records the order. referenceOrder works out the shuffle a second time,
 * and the buffer has to agree with it exactly.
 */
#include "dataset/loaders/VectorBuffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;

std::vector<VornVector> row(uint32_t id, size_t num_datasets) {
  return std::vector<VornVector>(num_datasets, VornVector::singleElementSparseVector(id, 1));
}

// The online shuffle worked out apart from the library: the k-th row lands
// at a position drawn by masking the generator's output to the bits of k and
// redrawing until it is at most k, swapping with the row that stood there.
std::vector<uint32_t> referenceOrder(uint32_t seed, uint32_t rows) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < rows; k++) {
    order.push_back(k);
    // The first row has one possible place, so no number is drawn for it. A draw here would move
    // the generator on and change the later positions.
    if (k == 0) {
      continue;
    }
    // For k = 5 the mask is 7, so draws range from 0 to 7, and 6 and 7 are redrawn. The positions
    // 0 to 5 stay equally likely, and drawing 5 leaves the new row where it is.
    const uint32_t mask = (1u << std::bit_width(k)) - 1;
    uint32_t position;
    do {
      position = static_cast<uint32_t>(generator()) & mask;
    } while (position > k);
    std::swap(order[k], order[position]);
  }
  return order;
}

std::vector<uint32_t> drain(VectorBuffer& buffer, size_t num_datasets) {
  std::vector<uint32_t> order;
  while (auto popped = buffer.pop()) {
    EXPECT_EQ(popped->size(), num_datasets);
    for (const VornVector& vector : *popped) {
      EXPECT_EQ(vector.active_neurons[0], popped->front().active_neurons[0]);
    }
    order.push_back(popped->front().active_neurons[0]);
  }
  return order;
}

TEST(VectorBuffer, ShufflesOnlineAndReproducibly) {
  constexpr uint32_t kRows = 200;
  for (uint32_t seed : {0u, 7u, 123456u}) {
    std::vector<std::vector<uint32_t>> orders;
    for (int run = 0; run < 2; run++) {
      VectorBuffer buffer(/* shuffle= */ true, seed, 3);
      for (uint32_t k = 0; k < kRows; k++) {
        buffer.insert(row(k, 3));
      }
      EXPECT_EQ(buffer.size(), kRows);
      orders.push_back(drain(buffer, 3));
    }
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_EQ(orders[0], referenceOrder(seed, kRows));
  }
}

TEST(VectorBuffer, KeepsInsertionOrderWithoutShuffling) {
  VectorBuffer buffer(false, 1, 2);
  EXPECT_EQ(buffer.pop(), std::nullopt);
  for (uint32_t k = 0; k < 5; k++) {
    buffer.insert(row(k, 2));
  }
  EXPECT_EQ(drain(buffer, 2), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(VectorBuffer, RefusesRowsOfAnotherWidth) {
  VectorBuffer buffer(true, 1, 2);
  buffer.insert(row(0, 2));
  expectError<std::runtime_error>(
      [&] { buffer.insert(row(1, 1)); },
      "[VectorBuffer::insert] Attempted to insert a different number of corresponding vectors "
      "than the buffer was configured with (the buffer was configured to track 2datasets, trying "
      "to insert 1).");
  // The refused row must leave the buffer as it was.
  EXPECT_EQ(buffer.size(), 1u);
  expectError<std::invalid_argument>(
      [] { VectorBuffer none(false, 1, 0); },
      "The buffer must be for at least 1 dataset, but was constructed with a value of 0 for "
      "num_datasets.");
}

}  // namespace
}  // namespace kestrin::dataset
