/*
 * Checks VornVector in its dense form, where an entry's position is its id, and its sparse form,
 * where a separate array holds the ids. Many tests run the same activations through both forms and
 * expect positions from one and ids from the other. The rest cover who owns the arrays: factories
 * and copies own theirs, views borrow, and moves hand over both the pointers and the ownership.
 * The helpers below copy the raw arrays into std::vector so that they can be compared whole.
 */
#include "vector/VornVector.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace kestrin {
namespace {

// Needs a vector that has an id array. A dense one has a null pointer here, from which no range of
// len entries can be read.
std::vector<uint32_t> idsOf(const VornVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

std::vector<float> activationsOf(const VornVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

// Call it only on vectors with gradients, for the same reason as idsOf.
std::vector<float> gradientsOf(const VornVector& vector) {
  return {vector.gradients, vector.gradients + vector.len};
}

// Ids far from the positions, so a query that returns a position where an id
// is due (or the reverse) is caught.
uint32_t idAt(size_t position) { return 100 + 10 * static_cast<uint32_t>(position); }

// Gives position p the id 100 + 10 * p, so three activations get the ids 100, 110 and 120. A table
// of expected positions then serves both forms.
VornVector sparseWithActivations(const std::vector<float>& activations) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < activations.size(); i++) {
    ids.push_back(idAt(i));
  }
  return VornVector::makeSparseVector(ids, activations);
}

TEST(VornVector, EmptyVectorsAreNeitherDenseNorCarryGradients) {
  VornVector empty;
  EXPECT_EQ(empty.len, 0u);
  EXPECT_TRUE(empty.owns_memory);
  EXPECT_EQ(empty.active_neurons, nullptr);
  EXPECT_EQ(empty.activations, nullptr);
  EXPECT_FALSE(empty.isDense());
  EXPECT_FALSE(empty.hasGradients());

  float value = 1.0;
  // The pointers match those of a dense view, so it is the length 0 alone that makes isDense
  // false. The same pointers with length 1 are dense.
  EXPECT_FALSE(VornVector(nullptr, &value, nullptr, 0).isDense());
  EXPECT_FALSE(VornVector::makeDenseVector({}).isDense());
  EXPECT_TRUE(VornVector(nullptr, &value, nullptr, 1).isDense());
}

TEST(VornVector, FactoriesFillTheirArrays) {
  // The ids are neither sorted nor merged: the repeated 7 stays, each with its own activation.
  auto sparse = VornVector::makeSparseVector({7, 2, 7}, {0.5, 1, 2});
  EXPECT_EQ(idsOf(sparse), (std::vector<uint32_t>{7, 2, 7}));
  EXPECT_EQ(activationsOf(sparse), (std::vector<float>{0.5, 1, 2}));
  EXPECT_FALSE(sparse.hasGradients());
  EXPECT_TRUE(sparse.owns_memory);

  auto pairs = VornVector::makeSparseVectorFromPairs({{4, 0.25}, {1, -1}});
  EXPECT_EQ(idsOf(pairs), (std::vector<uint32_t>{4, 1}));
  EXPECT_EQ(activationsOf(pairs), (std::vector<float>{0.25, -1}));

  auto single = VornVector::singleElementSparseVector(9, 3.5);
  EXPECT_EQ(idsOf(single), std::vector<uint32_t>{9});
  EXPECT_EQ(activationsOf(single), std::vector<float>{3.5});

  auto sparse_grad = VornVector::makeSparseVectorWithGradients({3, 1}, {1, 2});
  EXPECT_EQ(idsOf(sparse_grad), (std::vector<uint32_t>{3, 1}));
  // No gradients were passed in, so the factory itself has to clear the new array.
  EXPECT_EQ(gradientsOf(sparse_grad), (std::vector<float>{0, 0}));

  auto dense = VornVector::makeDenseVector({1, 2, 3});
  EXPECT_TRUE(dense.isDense());
  EXPECT_EQ(activationsOf(dense), (std::vector<float>{1, 2, 3}));
  EXPECT_FALSE(dense.hasGradients());

  auto dense_grad = VornVector::makeDenseVectorWithGradients({1, 2});
  EXPECT_TRUE(dense_grad.isDense());
  EXPECT_EQ(gradientsOf(dense_grad), (std::vector<float>{0, 0}));

  // This constructor takes only a shape, so the test looks at which arrays exist and not at what
  // they contain.
  VornVector sized(/* len= */ 4, /* is_dense= */ true, /* has_gradient= */ true);
  EXPECT_TRUE(sized.isDense());
  EXPECT_TRUE(sized.hasGradients());
  EXPECT_TRUE(sized.owns_memory);
  EXPECT_EQ(sized.len, 4u);
  VornVector sized_sparse(3, false, false);
  EXPECT_NE(sized_sparse.active_neurons, nullptr);
  EXPECT_FALSE(sized_sparse.hasGradients());
}

// Both directions are tried, more ids than activations and the reverse, as either would leave
// entries without a partner.
TEST(VornVector, SparseFactoryRefusesMismatchedLengths) {
  EXPECT_THROW(VornVector::makeSparseVector({1, 2}, {1.0}), std::invalid_argument);
  EXPECT_THROW(VornVector::makeSparseVectorWithGradients({1}, {1.0, 2.0}), std::invalid_argument);
}

TEST(VornVector, Prints) {
  struct Case {
    VornVector vector;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({VornVector::makeDenseVector({0.5, 1, 2}), "[0.5, 1, 2]"});
  cases.push_back({VornVector::makeSparseVector({7, 2}, {0.5, 1}), "[(7, 0.5), (2, 1)]"});
  cases.push_back({VornVector(), "[]"});
  // Floats print with the stream's default six significant digits, so 1.23456789 becomes 1.23457
  // and 1234567 turns to exponent form. The text is therefore not an exact copy of the values.
  cases.push_back({VornVector::makeDenseVector({1.23456789F, 1e-7F, 1234567.0F}),
                   "[1.23457, 1e-07, 1.23457e+06]"});
  // This id is above 2147483647, the largest signed 32-bit value, and would print as negative if
  // it were treated as signed.
  cases.push_back(
      {VornVector::singleElementSparseVector(4000000000U, -2.5), "[(4000000000, -2.5)]"});
  for (const auto& [vector, text] : cases) {
    EXPECT_EQ(vector.toString(), text);
    std::ostringstream out;
    out << vector;
    EXPECT_EQ(out.str(), text);
  }
}

// The template argument tells the lookup whether the vector is dense and has to match it; the
// NoTemplate form takes no such argument.
TEST(VornVector, FindsActiveNeurons) {
  auto sparse = VornVector::makeSparseVector({5, 3, 5}, {0.5, 1, 2});
  // Id 5 is stored at positions 0 and 2, and the first one wins, so the activation is 0.5 and not
  // 2.
  auto found = sparse.findActiveNeuron<false>(5);
  EXPECT_EQ(found.pos, 0u);
  EXPECT_EQ(found.activation, 0.5);
  // An absent id gives an empty position together with activation 0. Test the position, since a
  // stored activation may be 0 too.
  auto missing = sparse.findActiveNeuron<false>(4);
  EXPECT_FALSE(missing.pos.has_value());
  EXPECT_EQ(missing.activation, 0.0);
  EXPECT_EQ(sparse.findActiveNeuronNoTemplate(3).pos, 1u);
  EXPECT_EQ(sparse.activeNeuronAtIndex<false>(1), 3u);

  auto dense = VornVector::makeDenseVector({0.5, 1, 2});
  EXPECT_EQ(dense.findActiveNeuron<true>(2).pos, 2u);
  EXPECT_EQ(dense.findActiveNeuronNoTemplate(2).activation, 2.0);
  // In a dense vector of length 3 the ids run from 0 to 2, so 3 is already absent.
  EXPECT_FALSE(dense.findActiveNeuronNoTemplate(3).pos.has_value());
  EXPECT_EQ(dense.activeNeuronAtIndex<true>(2), 2u);

  EXPECT_FALSE(VornVector().findActiveNeuronNoTemplate(0).pos.has_value());
}

TEST(VornVector, HighestAndSecondHighestActivations) {
  struct Case {
    std::vector<float> activations;
    size_t highest;
    size_t second;
  };
  float inf = std::numeric_limits<float>::infinity();
  // Ties go to the earlier position: {3, 5, 5} ranks position 1 first and 2 second. The
  // all-negative rows fail if the running maximum starts at 0, and the -inf row fails if it starts
  // at -inf and only strictly greater values replace it.
  std::vector<Case> cases = {
      {{3, 5, 5}, 1, 2},    {{5, 5}, 0, 1},    {{-1, -2}, 0, 1},     {{0.5, -1}, 0, 1},
      {{-3, -1, -2}, 1, 2}, {{0, 0, 0}, 0, 1}, {{-inf, -inf}, 0, 1}, {{1, 4, 2, 3}, 1, 3},
  };
  for (const auto& [activations, highest, second] : cases) {
    auto sparse = sparseWithActivations(activations);
    EXPECT_EQ(sparse.getHighestActivationId(), idAt(highest));
    EXPECT_EQ(sparse.getSecondHighestActivationId(), idAt(second));
    auto dense = VornVector::makeDenseVector(activations);
    EXPECT_EQ(dense.getHighestActivationId(), highest);
    EXPECT_EQ(dense.getSecondHighestActivationId(), second);
  }
}

// The highest needs one entry and the second highest two; a shorter vector throws instead of
// returning a made-up id.
TEST(VornVector, ActivationRankingRefusesShortVectors) {
  try {
    VornVector::makeDenseVector({1}).getSecondHighestActivationId();
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "The sparse output dimension should be at least 2 to call "
                 "getSecondHighestActivationId.");
  }
  EXPECT_THROW(VornVector().getHighestActivationId(), std::invalid_argument);
}

TEST(VornVector, TopKKeepsTheLargestEntriesTiesToTheLargerId) {
  using Entries = std::vector<std::pair<float, uint32_t>>;
  auto dense = VornVector::makeDenseVector({1, 3, 3});
  // The result runs from weakest to strongest. Of the entries (1, 0), (3, 1) and (3, 2), the first
  // is dropped.
  EXPECT_EQ(dense.topKNeuronsAsVector(2), (Entries{{3, 1}, {3, 2}}));
  // The top of the queue is the weakest entry kept, the next to be pushed out, and not the
  // maximum.
  EXPECT_EQ(dense.topKNeurons(2).top(), (std::pair<float, uint32_t>(3, 1)));
  // Asking for more than the vector holds returns all the entries, without padding.
  EXPECT_EQ(dense.topKNeuronsAsVector(5), (Entries{{1, 0}, {3, 1}, {3, 2}}));
  EXPECT_TRUE(dense.topKNeurons(0).empty());

  auto ties = VornVector::makeSparseVector({9, 2, 5, 7}, {1, 1, 1, 0.5});
  // Ids 9, 2 and 5 tie at activation 1 for two places, so the smallest id, 2, is dropped although
  // it is stored before 5.
  EXPECT_EQ(ties.topKNeuronsAsVector(2), (Entries{{1, 5}, {1, 9}}));
  EXPECT_TRUE(VornVector().topKNeurons(3).empty());
}

TEST(VornVector, ValueIndexPairsFollowStorageOrder) {
  using Entries = std::vector<std::pair<float, uint32_t>>;
  // Each pair has the value first and the id second, and nothing is sorted by value or id.
  EXPECT_EQ(VornVector::makeDenseVector({2, 1}).valueIndexPairs(), (Entries{{2, 0}, {1, 1}}));
  EXPECT_EQ(VornVector::makeSparseVector({8, 3}, {2, 1}).valueIndexPairs(),
            (Entries{{2, 8}, {1, 3}}));
}

TEST(VornVector, ThresholdedNeurons) {
  struct Case {
    std::vector<float> activations;
    float threshold;
    bool at_least_one;
    uint32_t max_count;
    std::vector<size_t> positions;
  };
  uint32_t no_limit = std::numeric_limits<uint32_t>::max();
  // A value equal to the threshold passes, as 0.5 does in the first row. In the third nothing
  // reaches 0.95, so at_least_one brings in the highest, position 1. In the fourth all three pass,
  // and the limit of 2 keeps the largest, 0.9 and 0.5. A limit of 0 overrides at_least_one, and an
  // empty vector gives nothing even with it.
  std::vector<Case> cases = {
      {{0.2, 0.9, 0.5}, 0.5, false, 10, {1, 2}},
      {{0.2, 0.9, 0.5}, 0.95, false, 10, {}},
      {{0.2, 0.9, 0.5}, 0.95, true, 10, {1}},
      {{0.2, 0.9, 0.5}, 0.1, false, 2, {1, 2}},
      {{0.2, 0.9, 0.5}, 0.1, true, 0, {}},
      {{0.7, 0.3, 0.7, 0.7}, 0.5, false, no_limit, {0, 2, 3}},
      {{}, 0.5, true, 10, {}},
  };
  for (const auto& [activations, threshold, at_least_one, max_count, positions] : cases) {
    std::vector<uint32_t> dense_ids(positions.begin(), positions.end());
    EXPECT_EQ(VornVector::makeDenseVector(activations)
                  .getThresholdedNeurons(threshold, at_least_one, max_count),
              dense_ids);
    // The sparse form must choose the same entries but report their ids, so positions {1, 2}
    // become {110, 120}.
    std::vector<uint32_t> sparse_ids;
    for (size_t position : positions) {
      sparse_ids.push_back(idAt(position));
    }
    EXPECT_EQ(sparseWithActivations(activations)
                  .getThresholdedNeurons(threshold, at_least_one, max_count),
              sparse_ids);
  }
}

TEST(VornVector, ChunkViewsShareTheArrays) {
  auto dense = VornVector::makeDenseVectorWithGradients({0, 1, 2, 3, 4, 5, 6, 7});
  // Chunk 1 of size 4 begins at position 1 * 4 = 4, in the activations and the gradients alike.
  VornVector chunk = dense.viewChunk(1, 4);
  EXPECT_FALSE(chunk.owns_memory);
  EXPECT_EQ(chunk.len, 4u);
  EXPECT_EQ(chunk.active_neurons, nullptr);
  EXPECT_EQ(chunk.activations, dense.activations + 4);
  EXPECT_EQ(chunk.gradients, dense.gradients + 4);
  // A write through the view lands in the parent's array. The view does not own that array, so the
  // parent has to outlive it.
  chunk.activations[0] = 40;
  EXPECT_EQ(dense.activations[4], 40);

  auto sparse = VornVector::makeSparseVector({9, 8, 7, 6}, {1, 2, 3, 4});
  VornVector tail = sparse.viewChunk(1, 2);
  EXPECT_EQ(idsOf(tail), (std::vector<uint32_t>{7, 6}));
  EXPECT_EQ(activationsOf(tail), (std::vector<float>{3, 4}));
  EXPECT_EQ(tail.gradients, nullptr);
  // A chunk of size 0 starts at 3 * 0 = 0 and ends there, so it lies inside the vector whatever
  // its index.
  EXPECT_EQ(sparse.viewChunk(3, 0).len, 0u);
}

TEST(VornVector, ChunkViewsOutsideTheVectorFail) {
  // Chunk 1 of size 4 would cover positions 4 to 7, but the last one here is 6. A partial chunk is
  // refused, not shortened.
  auto vector = VornVector::makeDenseVector(std::vector<float>(7, 1.0));
  try {
    vector.viewChunk(1, 4);
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Cannot access chunk 1 with chunk size 4 in vector of length 7.");
  }
  // 2^63 * 2 wraps to 0 in 64 bits; the view must still be refused.
  EXPECT_THROW(vector.viewChunk(1, size_t{1} << 63), std::invalid_argument);
  // Here the addition is what can wrap: the largest index plus 1 is 0 in 64 bits, which would make
  // the chunk's end look valid.
  EXPECT_THROW(vector.viewChunk(std::numeric_limits<size_t>::max(), 1), std::invalid_argument);
}

TEST(VornVector, SortsSparseEntriesWithTheirGradients) {
  // Entries with equal ids are ordered by activation, so the 3 with 0.2 comes before the 3 with
  // 0.5.
  auto vector = VornVector::makeSparseVectorWithGradients({3, 1, 3, 2}, {0.5, 0.1, 0.2, 0.3});
  for (uint32_t i = 0; i < vector.len; i++) {
    // Gradients 0, 10, 20 and 30 record the starting positions, so the sorted 10, 30, 20, 0 show
    // that each gradient moved with its entry.
    vector.gradients[i] = 10.0F * static_cast<float>(i);
  }
  vector.sortActiveNeurons();
  EXPECT_EQ(idsOf(vector), (std::vector<uint32_t>{1, 2, 3, 3}));
  EXPECT_EQ(activationsOf(vector), (std::vector<float>{0.1, 0.3, 0.2, 0.5}));
  EXPECT_EQ(gradientsOf(vector), (std::vector<float>{10, 30, 20, 0}));

  EXPECT_THROW(VornVector::makeDenseVector({1}).sortActiveNeurons(), std::invalid_argument);
}

TEST(VornVector, ZeroesGradients) {
  auto vector = VornVector::makeDenseVectorWithGradients({1, 2});
  vector.gradients[0] = 3;
  vector.gradients[1] = -4;
  vector.zeroOutGradients();
  EXPECT_EQ(gradientsOf(vector), (std::vector<float>{0, 0}));
  auto without = VornVector::makeDenseVector({1});
  // Without a gradient array the call does nothing, so callers need not check hasGradients first.
  without.zeroOutGradients();
  EXPECT_EQ(activationsOf(without), std::vector<float>{1});
}

// std::vector moves its elements when it grows only if the move cannot throw; otherwise it copies
// them, which here means copying every array.
static_assert(std::is_nothrow_move_constructible_v<VornVector>);
static_assert(std::is_nothrow_move_assignable_v<VornVector>);

TEST(VornVector, CopiesAreDeepAndOwning) {
  std::vector<uint32_t> ids = {4, 5};
  std::vector<float> values = {1, 2};
  std::vector<float> grads = {3, 4};
  VornVector view(ids.data(), values.data(), grads.data(), 2);
  EXPECT_FALSE(view.owns_memory);

  VornVector copy(view);
  EXPECT_TRUE(copy.owns_memory);
  EXPECT_NE(copy.activations, values.data());
  copy.activations[0] = 9;
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(idsOf(copy), ids);
  EXPECT_EQ(gradientsOf(copy), grads);

  // The target starts dense and longer than the source, so the assignment must replace its length
  // and give it an id array.
  VornVector assigned = VornVector::makeDenseVector({7, 7, 7});
  assigned = view;
  EXPECT_TRUE(assigned.owns_memory);
  EXPECT_EQ(idsOf(assigned), ids);
  // Self-assignment must not free the arrays before they have been copied.
  assigned = assigned;
  EXPECT_EQ(activationsOf(assigned), values);

  VornVector dense_copy = VornVector::copy(VornVector::makeDenseVector({1, 2}));
  EXPECT_TRUE(dense_copy.isDense());
  EXPECT_FALSE(dense_copy.hasGradients());

  VornVector empty_copy{VornVector()};
  EXPECT_EQ(empty_copy.activations, nullptr);
  EXPECT_EQ(empty_copy.len, 0u);
}

TEST(VornVector, MovesHandTheArraysOver) {
  auto source = VornVector::makeSparseVector({1, 2}, {0.5, 0.25});
  uint32_t* ids = source.active_neurons;
  VornVector moved(std::move(source));
  // The same pointer as before shows that the array was handed over and not copied.
  EXPECT_EQ(moved.active_neurons, ids);
  EXPECT_TRUE(moved.owns_memory);
  // A moved-from vector has a defined state, equal to a default-constructed one, so it may be read
  // here and assigned to below.
  EXPECT_EQ(source.active_neurons, nullptr);
  EXPECT_EQ(source.activations, nullptr);
  EXPECT_EQ(source.len, 0u);
  EXPECT_TRUE(source.owns_memory);
  source = VornVector::makeDenseVector({3});
  EXPECT_EQ(activationsOf(source), std::vector<float>{3});

  // Moving a view into an owning vector frees the owner's arrays and must
  // never free the view's.
  std::vector<float> storage = {1, 2, 3};
  VornVector target = VornVector::makeDenseVector({9});
  target = VornVector(nullptr, storage.data(), nullptr, 3);
  EXPECT_FALSE(target.owns_memory);
  EXPECT_EQ(target.activations, storage.data());

  VornVector self = VornVector::makeDenseVector({4});
  VornVector& alias = self;
  // Moving a vector onto itself must keep its array; freeing the target's array first would lose
  // the only one.
  self = std::move(alias);
  EXPECT_EQ(activationsOf(self), std::vector<float>{4});

  // Nothing is reserved, so the growing container relocates its earlier elements, and the ids must
  // survive that.
  std::vector<VornVector> grown;
  for (int i = 0; i < 20; i++) {
    grown.push_back(VornVector::singleElementSparseVector(i, 1.0));
  }
  EXPECT_EQ(grown[3].active_neurons[0], 3u);
}

}  // namespace
}  // namespace kestrin
