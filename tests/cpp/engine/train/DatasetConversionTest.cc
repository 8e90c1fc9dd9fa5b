/*
 * Checks the conversion of datasets, batches and vectors into lists of tensors. Datasets come in
 * one per tensor position and go out as one list per batch, so the nesting is turned round. With
 * copying off, the conversion takes the vectors out of the caller's batches, and the tests look at
 * what is left behind. Shape mismatches and ids beyond a dimension must end in an exception with
 * the exact message given here.
 */
#include "engine/train/DatasetConversion.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using DatasetPtr = std::shared_ptr<dataset::InMemoryDataset>;

// `num_batches` batches of two sparse vectors; vector v of batch b holds
// neuron b + v.
DatasetPtr sparseDataset(size_t num_batches) {
  std::vector<VornBatch> batches;
  for (uint32_t b = 0; b < num_batches; b++) {
    std::vector<VornVector> vectors;
    for (uint32_t v = 0; v < 2; v++) {
      // Batch 2 holds neurons 2 and 3. Over the whole dataset the ids run from 0 to num_batches,
      // so a dimension must be at least num_batches + 1 to fit.
      vectors.push_back(VornVector::makeSparseVector({b + v}, {1}));
    }
    batches.emplace_back(std::move(vectors));
  }
  return std::make_shared<dataset::InMemoryDataset>(std::move(batches));
}

TEST(ConvertDatasets, GivesOneTensorListPerBatch) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    std::vector<DatasetPtr> datasets = {sparseDataset(3), sparseDataset(3)};
    // Each dimension belongs to the dataset at the same position: tensors of the first get 8 and
    // tensors of the second get 9.
    std::vector<TensorList> batches = convertDatasets(datasets, {8, 9}, copy);
    ASSERT_EQ(batches.size(), 3u);
    for (uint32_t b = 0; b < 3; b++) {
      ASSERT_EQ(batches[b].size(), 2u);
      EXPECT_EQ(batches[b][0]->dim(), 8u);
      EXPECT_EQ(batches[b][1]->dim(), 9u);
      EXPECT_EQ(batches[b][1]->getVector(1).active_neurons[0], b + 1);
    }
    // Taking over leaves the datasets' batches empty.
    EXPECT_EQ(datasets[0]->batches()[2].getBatchSize(), copy ? 2u : 0u);
  }
  // Without datasets the result is empty even though two dimensions are given; the count mismatch
  // is not reported in this case.
  EXPECT_TRUE(convertDatasets({}, {4, 5}, true).empty());
}

TEST(ConvertDatasets, RefusesMismatchedShapes) {
  expectError<std::invalid_argument>(
      [] {
        convertDatasets({sparseDataset(1)}, {4, 4}, true);
      },
      "Expected number of dimensions to match the number of datasets, but "
      "found 2 dims and 1 datasets.");
  expectError<std::invalid_argument>(
      [] {
        convertDatasets({sparseDataset(3), sparseDataset(4)}, {4, 4}, true);
      },
      "Expected all datasets to have the same number of batches for "
      "conversion.");
  // The null stands second, so looking at the first dataset alone would not find it.
  expectError<std::invalid_argument>(
      [] {
        convertDatasets({sparseDataset(1), nullptr}, {4, 4}, true);
      },
      "Cannot convert a null dataset.");
}

TEST(ConvertDatasets, RethrowsATensorCheckAfterTheLoop) {
  // Batch 3 holds neurons 3 and 4, beyond dimension 4.
  expectError<std::invalid_argument>([] { convertDataset(sparseDataset(4), 4, false); },
                                     "Found sparse index 4 that exceeded dimension 4.");
}

TEST(ConvertDatasets, GoesOnWithTheNextDatasetAfterAFailedTensor) {
  // The first dataset's neuron 9 is beyond dimension 5; the second fits.
  std::vector<VornBatch> batches;
  batches.emplace_back(std::vector<VornVector>{VornVector::makeSparseVector({9}, {1})});
  auto beyond = std::make_shared<dataset::InMemoryDataset>(std::move(batches));
  auto fitting = sparseDataset(1);
  // With copying off, a converted batch is left empty. That makes the fitting dataset's batch size
  // proof that the loop reached it before the first dataset's error was thrown.
  expectError<std::invalid_argument>(
      [&] {
        convertDatasets({beyond, fitting}, {5, 5}, false);
      },
      "Found sparse index 9 that exceeded dimension 5.");
  EXPECT_EQ(fitting->batches()[0].getBatchSize(), 0u);
}

TEST(ConvertBatchAndVectors, MakeOneTensorPerInput) {
  std::vector<VornBatch> batches;
  batches.emplace_back(std::vector<VornVector>{VornVector::makeDenseVector({1, 2})});
  batches.emplace_back(std::vector<VornVector>{VornVector::makeSparseVector({6}, {1})});
  // Each input batch becomes one tensor with its own dimension, in the order given.
  TensorList tensors = convertBatch(std::move(batches), {2, 7});
  ASSERT_EQ(tensors.size(), 2u);
  EXPECT_EQ(tensors[0]->getVector(0).activations[1], 2);
  EXPECT_EQ(tensors[1]->dim(), 7u);

  std::vector<VornVector> vectors = {VornVector::makeDenseVector({1, 2, 3}),
                                     VornVector::makeSparseVector({2}, {5})};
  tensors = convertVectors(vectors, {3, 4});
  ASSERT_EQ(tensors.size(), 2u);
  // A lone vector becomes a tensor with a batch size of 1.
  EXPECT_EQ(tensors[0]->batchSize(), 1u);
  EXPECT_EQ(tensors[1]->getVector(0).activations[0], 5);
  // The caller's vectors are copied, not taken.
  EXPECT_EQ(vectors[0].len, 3u);
  EXPECT_EQ(vectors[1].active_neurons[0], 2u);

  // No batches with one dimension is refused here, whereas convertDatasets accepts an empty list.
  expectError<std::invalid_argument>(
      [] { convertBatch({}, {1}); },
      "Expected number of dimensions to match the number of batches.");
  expectError<std::invalid_argument>(
      [&] { convertVectors(vectors, {3}); },
      "Expected number of dimensions to match the number of vectors.");
}

}  // namespace
}  // namespace kestrin::vorn
