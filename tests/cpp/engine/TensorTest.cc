/*
 * Pins down how tensors are laid out, who owns their memory and which input they refuse. Tensors
 * are built empty, from raw arrays, from ragged rows, and from batches or single vectors; the
 * tests then compare pointers to tell a view or a takeover from a copy, and contents to tell which
 * row went where. Refusals are matched by exception type and message. The last test reads tensors
 * back through their k best entries per row.
 */
#include "engine/Tensor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "common/TensorRows.h"
#include "utils/Exceptions.h"

namespace kestrin::vorn {
namespace {

using testing::expectError;

constexpr auto ids = kestrin::testing::vectorIds;
constexpr auto values = kestrin::testing::vectorValues;

// Row i of a tensor with 4 non-zeros starts 4 * i entries into each flat array, so sample 2 covers
// entries 8 to 11 of 12. The samples own nothing: their pointers hold only as long as the tensor
// does.
TEST(Tensor, LaysSamplesOutAsViewsOfFlatZeroedArrays) {
  auto sparse = Tensor::sparse(3, 10, 4);
  EXPECT_EQ(sparse->batchSize(), 3u);
  EXPECT_EQ(sparse->nonzeros(), 4u);
  for (size_t i = 0; i < 3; i++) {
    const VornVector& vector = sparse->getVector(i);
    EXPECT_FALSE(vector.owns_memory);
    EXPECT_EQ(vector.len, 4u);
    EXPECT_EQ(vector.active_neurons, sparse->activeNeuronsPtr() + 4 * i);
    EXPECT_EQ(vector.activations, sparse->activationsPtr() + 4 * i);
    EXPECT_EQ(vector.gradients, sparse->gradientsPtr() + 4 * i);
    EXPECT_EQ(ids(vector), std::vector<uint32_t>(4, 0));
    EXPECT_EQ(values(vector), std::vector<float>(4, 0.0F));
    EXPECT_EQ(std::vector<float>(vector.gradients, vector.gradients + 4),
              std::vector<float>(4, 0.0F));
  }

  // As many non-zeros as the dimension, or more, make a dense tensor.
  for (auto dense : {Tensor::dense(2, 5), Tensor::sparse(2, 5, 7)}) {
    EXPECT_EQ(dense->activeNeuronsPtr(), nullptr);
    EXPECT_TRUE(dense->getVector(1).isDense());
    EXPECT_EQ(dense->getVector(1).activations, dense->activationsPtr() + *dense->nonzeros());
  }

  // A batch of zero samples is valid and has null arrays, whereas zero non-zeros per sample,
  // checked below, is refused.
  auto empty = Tensor::dense(0, 5);
  EXPECT_EQ(empty->batchSize(), 0u);
  EXPECT_EQ(empty->activationsPtr(), nullptr);
  EXPECT_EQ(empty->gradientsPtr(), nullptr);

  expectError<std::invalid_argument>([] { Tensor::sparse(4, 10, 0); },
                                     "Cannot allocate tensor with 0 nonzeros.");
  expectError<std::invalid_argument>([] { Tensor::dense(4, 0); },
                                     "Cannot allocate tensor with 0 nonzeros.");
}

// A batch the machine cannot hold is refused by its batch size before any
// of it is allocated, as are the k best of every row.
TEST(Tensor, RefusesBatchesLargerThanTheMachineCanGive) {
  // 2^40 entries of several bytes each pass the fixed 2^40-byte bound whatever memory the machine
  // has, so this check needs no memory limit and can come before the skip.
  expectError<std::invalid_argument>(
      [] { Tensor::dense(uint64_t{1} << 20, 1 << 20); },
      "Invalid parameter: batch_size asks for more than 2^40 bytes.");
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // Passes only if `allocate` throws OutOfMemory with a message that starts with `prefix`; the
  // rest of the message, which depends on the memory available, is not compared. A call that
  // returns, or one with another message, falls through to the abort.
  auto refused = [](const std::function<void()>& allocate, const std::string& prefix) {
    try {
      allocate();
    } catch (const exceptions::OutOfMemory& error) {
      if (std::string(error.what()).rfind(prefix, 0) == 0) {
        return;
      }
    }
    std::abort();
  };
  // The limit is 2^28 bytes. The first request needs 2^26 floats, or 2^28 bytes, for activations
  // alone and as much again for gradients; the second needs 2 * 2^26 pairs of 8 bytes, or 2^30.
  // Neither can fit.
  EXPECT_TRUE(kestrin::testing::runsWithinMemory(uint64_t{256} << 20, [&] {
    // 2^26 entries of activations and gradients.
    refused([] { Tensor::dense(1 << 16, 1 << 10); },
            "Invalid parameter: batch_size asks for " +
                std::to_string(Tensor::arrayBytes(1 << 16, 1 << 10, 1 << 10, true, "batch_size")) +
                " bytes, more than the ");
    // 2^26 index-value pairs in each of two rows.
    refused([] { Tensor::dense(2, 3)->topKIndexValuePairs(1 << 26); },
            "Invalid parameter: top_k asks for " +
                std::to_string(Tensor::dense(2, 3)->topKBytes(1 << 26)) + " bytes, more than the ");
  }));
}

// With 2 non-zeros per row, the flat arrays split into rows {1, 9} and {0, 4}.
TEST(Tensor, FromArrayCopiesAndChecksIndices) {
  std::vector<uint32_t> indices = {1, 9, 0, 4};
  std::vector<float> activations = {0.5, 1.5, 2.5, 3.5};
  auto tensor = Tensor::fromArray(indices.data(), activations.data(), 2, 10, 2,
                                  /* with_grad= */ false);
  EXPECT_EQ(ids(tensor->getVector(1)), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(values(tensor->getVector(1)), (std::vector<float>{2.5, 3.5}));
  EXPECT_EQ(tensor->gradientsPtr(), nullptr);
  // Changing the caller's array afterwards must not reach the tensor, which still holds 1.
  indices[0] = 7;
  EXPECT_EQ(tensor->getVector(0).active_neurons[0], 1u);

  // As many non-zeros as the dimension means dense, which takes null indices; the two refusals
  // below are the mismatches, indices given for a dense shape and none for a sparse one.
  auto dense = Tensor::fromArray(nullptr, activations.data(), 1, 4, 4, true);
  EXPECT_EQ(values(dense->getVector(0)), activations);
  EXPECT_NE(dense->gradientsPtr(), nullptr);

  expectError<std::invalid_argument>(
      [&] { Tensor::fromArray(indices.data(), activations.data(), 1, 4, 4, true); },
      "Cannot specify indices for a dense tensor.");
  expectError<std::invalid_argument>(
      [&] { Tensor::fromArray(nullptr, activations.data(), 2, 10, 2, true); },
      "Must specify tensor indices if nonzeros is less than the last "
      "dimension.");
  // Valid ids run from 0 to 9, so 10 is the first bad one. It sits in the last entry of the last
  // row, which a check of the first row alone would miss.
  indices[3] = 10;
  expectError<std::invalid_argument>(
      [&] { Tensor::fromArray(indices.data(), activations.data(), 2, 10, 2, true); },
      "Invalid index 10 for tensor with dimension 10.");
}

TEST(Tensor, RaggedViewsTheMovedArraysAfterCheckingThem) {
  std::vector<uint32_t> indices = {3, 1, 2};
  std::vector<float> activations = {0.3, 0.1, 0.2};
  // Taken before the move: finding the same address in the tensor shows that the array was taken
  // over, not copied.
  const uint32_t* ids_storage = indices.data();
  // Lengths {1, 0, 2} cut the arrays into {3}, {} and {1, 2}. As the rows differ in length,
  // `nonzeros()` has no value.
  auto tensor = Tensor::ragged(std::move(indices), std::move(activations), {1, 0, 2}, 10);
  EXPECT_FALSE(tensor->nonzeros().has_value());
  EXPECT_EQ(tensor->activeNeuronsPtr(), ids_storage);
  EXPECT_EQ(tensor->getVector(1).len, 0u);
  EXPECT_EQ(ids(tensor->getVector(2)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(values(tensor->getVector(2)), (std::vector<float>{0.1F, 0.2F}));
  EXPECT_FALSE(tensor->getVector(2).hasGradients());

  expectError<std::invalid_argument>(
      [] {
        Tensor::ragged({3, 10}, {0.3, 1.0}, {2}, 10);
      },
      "Invalid index 10 for tensor with dimension 10.");
  struct Case {
    std::vector<uint32_t> indices;
    std::vector<float> values;
    std::vector<size_t> lens;
    std::string message;
  };
  // The sum of the lengths must match both arrays: too short, too long, and right for the indices
  // but not for the values. In the last case 1 + SIZE_MAX wraps to 0, and it must be refused like
  // the others.
  std::vector<Case> cases = {
      {{1, 2}, {1, 2}, {1}, "received 1 lengths, 2 indices and 2 values."},
      {{1, 2}, {1, 2}, {2, 1}, "received 2 lengths, 2 indices and 2 values."},
      {{1, 2}, {1}, {2}, "received 1 lengths, 2 indices and 1 values."},
      {{1, 2}, {1, 2}, {1, SIZE_MAX}, "received 2 lengths, 2 indices and 2 values."},
  };
  for (const auto& c : cases) {
    expectError<std::invalid_argument>(
        [&] { Tensor::ragged(c.indices, c.values, c.lens, 10); },
        "The lengths of a ragged tensor must sum to its number of indices and "
        "of values, but " +
            c.message);
  }
}

VornBatch batchOf(std::vector<VornVector> vectors) { return VornBatch(std::move(vectors)); }

TEST(Tensor, ConvertsBatchesByCopyOrByTakingThemOver) {
  std::vector<VornVector> sparse;
  sparse.push_back(VornVector::makeSparseVector({4, 2}, {0.4, 0.2}));
  sparse.push_back(VornVector::makeSparseVector({}, {}));
  sparse.push_back(VornVector::makeSparseVector({9}, {0.9}));
  VornBatch batch(std::move(sparse));

  // Rows of 2, 0 and 1 entries are packed into flat arrays, so the third starts at offset 2. The
  // copy comes first because the conversion below empties the batch.
  auto copy = Tensor::convertCopy(batch, 10);
  EXPECT_FALSE(copy->nonzeros().has_value());
  EXPECT_EQ(copy->getVector(0).active_neurons, copy->activeNeuronsPtr());
  EXPECT_EQ(ids(copy->getVector(2)), (std::vector<uint32_t>{9}));
  EXPECT_EQ(copy->getVector(2).activations, copy->activationsPtr() + 2);
  EXPECT_EQ(batch.getBatchSize(), 3u);

  // The taken tensor keeps the samples' own buffers, so sample 0 keeps this address and there is
  // no flat activations array to point to.
  float* first = batch[0].activations;
  auto taken = Tensor::convert(std::move(batch), 10);
  EXPECT_EQ(batch.getBatchSize(), 0u);
  EXPECT_EQ(taken->getVector(0).activations, first);
  EXPECT_EQ(taken->activationsPtr(), nullptr);
  EXPECT_EQ(values(taken->getVector(2)), (std::vector<float>{0.9F}));

  // A view in the batch is copied, so the tensor owns all it points to.
  std::vector<float> storage = {1, 2, 3};
  std::vector<VornVector> views;
  // Built from raw pointers, this vector only borrows `storage`.
  views.emplace_back(nullptr, storage.data(), nullptr, 3);
  auto owned = Tensor::convert(batchOf(std::move(views)), 3);
  EXPECT_TRUE(owned->getVector(0).owns_memory);
  EXPECT_NE(owned->getVector(0).activations, storage.data());
  EXPECT_EQ(values(owned->getVector(0)), storage);
}

TEST(Tensor, RefusesBatchesThatDoNotFitTheDimension) {
  struct Case {
    std::string name;
    // A function rather than a list of vectors, so that each case builds its own when it runs.
    std::vector<VornVector> (*vectors)();
    std::string message;
  };
  std::vector<Case> cases = {
      {"empty", [] { return std::vector<VornVector>{}; }, "Cannot convert empty batch to tensor."},
      {"empty first vector counts as sparse",
       [] {
         std::vector<VornVector> v;
         v.push_back(VornVector::makeSparseVector({}, {}));
         v.push_back(VornVector::makeDenseVector({1, 2, 3}));
         return v;
       },
       "All vectors in batch must have same sparsity to convert to tensor."},
      {"dense then sparse",
       [] {
         std::vector<VornVector> v;
         v.push_back(VornVector::makeDenseVector({1, 2, 3}));
         v.push_back(VornVector::makeSparseVector({1}, {1}));
         return v;
       },
       "All vectors in batch must have same sparsity to convert to tensor."},
      {"gradients",
       [] {
         std::vector<VornVector> v;
         v.push_back(VornVector::makeDenseVectorWithGradients({1, 2, 3}));
         return v;
       },
       "Cannot convert vector with gradients to tensor."},
      {"short dense",
       [] {
         // One vector alone can fail this check: its length of 2 is held against the dimension of
         // 3, not just against its neighbours.
         std::vector<VornVector> v;
         v.push_back(VornVector::makeDenseVector({1, 2}));
         return v;
       },
       "All dense vectors must have the same length to convert to tensor."},
      {"sparse id at the dimension",
       [] {
         std::vector<VornVector> v;
         v.push_back(VornVector::makeSparseVector({0, 3}, {1, 1}));
         return v;
       },
       "Found sparse index 3 that exceeded dimension 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One batch serves both calls, as a refused conversion must leave it whole. The size check at
    // the end shows that even the moving form takes nothing before its checks have passed.
    VornBatch batch = batchOf(c.vectors());
    size_t size = batch.getBatchSize();
    expectError<std::invalid_argument>([&] { Tensor::convertCopy(batch, 3); }, c.message);
    expectError<std::invalid_argument>([&] { Tensor::convert(std::move(batch), 3); }, c.message);
    EXPECT_EQ(batch.getBatchSize(), size);
  }
}

TEST(Tensor, ConvertVectorAlwaysEmptiesTheCallersVector) {
  VornVector vector = VornVector::makeSparseVector({2, 5}, {0.2, 0.5});
  auto tensor = Tensor::convertVector(std::move(vector), 6);
  EXPECT_EQ(vector.len, 0u);
  EXPECT_EQ(vector.activations, nullptr);
  EXPECT_EQ(ids(tensor->getVector(0)), (std::vector<uint32_t>{2, 5}));

  // Unlike a refused batch, a refused vector is emptied too, so callers cannot use it again after
  // a failure.
  VornVector with_gradients = VornVector::makeDenseVectorWithGradients({1, 2});
  expectError<std::invalid_argument>([&] { Tensor::convertVector(std::move(with_gradients), 2); },
                                     "Cannot convert vector with gradients to tensor.");
  EXPECT_EQ(with_gradients.len, 0u);
  EXPECT_EQ(with_gradients.activations, nullptr);
}

TEST(Tensor, TopKOrdersByActivationThenByLargerId) {
  std::vector<VornVector> vectors;
  vectors.push_back(VornVector::makeSparseVector({4, 9, 2}, {0.5, 0.5, 0.1}));
  vectors.push_back(VornVector::makeSparseVector({7, 3}, {0.2, 0.8}));
  auto tensor = Tensor::convert(batchOf(std::move(vectors)), 10);

  IndexValueArrays top = tensor->topKIndexValuePairs(3);
  // Ids 9 and 4 tie at 0.5, so the larger comes first. Row 1 has two entries for three places; the
  // spare place comes first in its row, as id 0 with value 0.0, before 3 and 7.
  EXPECT_EQ(top.indices, (std::vector<uint32_t>{9, 4, 2, 0, 3, 7}));
  EXPECT_EQ(top.values, (std::vector<float>{0.5, 0.5, 0.1, 0.0, 0.8, 0.2}));

  IndexValueArrays best = tensor->topKIndexValuePairs(1);
  EXPECT_EQ(best.indices, (std::vector<uint32_t>{9, 3}));

  IndexValueArrays none = tensor->topKIndexValuePairs(0);
  EXPECT_TRUE(none.indices.empty());
  EXPECT_TRUE(none.values.empty());

  std::vector<float> dense_values = {0.1, 0.7, 0.3};
  auto dense = Tensor::fromArray(nullptr, dense_values.data(), 1, 3, 3, false);
  // A dense row has no stored ids, so positions serve: 0.7 is at 1 and 0.3 at 2.
  EXPECT_EQ(dense->topKIndexValuePairs(2).indices, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace kestrin::vorn
