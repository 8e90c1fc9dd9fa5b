#include "dataset/InMemoryDataset.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::dataset {
namespace {

using kestrin::testing::expectError;

std::vector<VornBatch> batchesOfSizes(const std::vector<uint32_t>& sizes) {
  std::vector<VornBatch> batches;
  for (uint32_t size : sizes) {
    batches.emplace_back(
        std::vector<VornVector>(size, VornVector::singleElementSparseVector(0, 1)));
  }
  return batches;
}

TEST(InMemoryDataset, CountsVectorsOfEqualBatches) {
  InMemoryDataset dataset(batchesOfSizes({3, 3, 2}));
  EXPECT_EQ(dataset.len(), 8u);
  EXPECT_EQ(dataset.batchSize(), 3u);
  EXPECT_EQ(dataset.numBatches(), 3u);

  InMemoryDataset single(batchesOfSizes({5}));
  EXPECT_EQ(single.len(), 5u);
  EXPECT_EQ(single.batchSize(), 5u);
}

TEST(InMemoryDataset, RefusesUnevenBatches) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "Must pass in at least one batch to the dataset constructor but found 0."},
           {{0, 1}, "The first batch was found to have an invalid length of 0."},
           {{3, 2, 2}, "All batches but the last batch must have the same size."},
           {{2, 3},
            "The last batch in the dataset is larger than the others, when it should "
            "be equal to or smaller than them in length."},
           {{2, 0}, "The last batch was found to have an invalid length of 0."}}) {
    expectError<std::invalid_argument>([&] { InMemoryDataset dataset(batchesOfSizes(c.sizes)); },
                                       c.message);
  }
}

}  // namespace
}  // namespace kestrin::dataset
