/*
 * Checks that a batch keeps its vectors in order, refuses indexes past the end, and handles
 * ownership correctly when it is copied or moved.
 */
#include "vector/VornBatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kestrin {
namespace {

VornBatch twoVectors() {
  std::vector<VornVector> vectors;
  vectors.push_back(VornVector::makeDenseVector({1, 2}));
  vectors.push_back(VornVector::makeSparseVector({5}, {0.5}));
  return VornBatch(std::move(vectors));
}

TEST(VornBatch, HoldsItsVectorsInOrder) {
  VornBatch batch = twoVectors();
  EXPECT_EQ(batch.getBatchSize(), 2u);
  EXPECT_EQ(batch[0].toString(), "[1, 2]");
  EXPECT_EQ(batch[1].toString(), "[(5, 0.5)]");
  batch[0].activations[0] = 3;
  EXPECT_EQ(batch.vectors[0].activations[0], 3);
  // Index 2 equals the size, the first one out of range.
  EXPECT_THROW(batch[2], std::out_of_range);
  const VornBatch& read_only = batch;
  EXPECT_THROW(read_only[5], std::out_of_range);
}

TEST(VornBatch, CopiesDeeplyAndMovesTheList) {
  std::vector<float> storage = {1, 2};
  std::vector<VornVector> views;
  // A view onto storage held outside the vector, which therefore does not own it.
  views.emplace_back(nullptr, storage.data(), nullptr, 2);
  VornBatch of_views(std::move(views));

  VornBatch copy = of_views;
  EXPECT_TRUE(copy[0].owns_memory);
  // Writing to the copy must not reach the viewed storage, which still holds 1.
  copy[0].activations[0] = 7;
  EXPECT_EQ(storage[0], 1);

  VornBatch original = twoVectors();
  float* first = original[0].activations;
  VornBatch moved(std::move(original));
  // The same pointer shows that the move took over the vectors without copying their values.
  EXPECT_EQ(moved[0].activations, first);
  EXPECT_EQ(original.getBatchSize(), 0u);
}

}  // namespace
}  // namespace kestrin
