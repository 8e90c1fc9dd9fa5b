/*
 * Exercises an op that cuts a dense input into equal patches and sends them all through one shared
 * layer, laying the results end to end. Small full layers are checked against worked numbers and
 * finite differences; sparse ones are checked for neuron counts, ids and the schedule of their
 * hash tables. The tests initialise an optimizer before they run a backward pass or an update. The
 * archive test sends the tree through bytes before reading an op from it, since reading straight
 * from the in-memory tree is refused.
 */
#include "engine/ops/parameterized/PatchEmbedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/OpInputs.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::throughBytes;
using namespace vorn::testing;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// Sparsity 1 and a linear activation make the output plain W x + b for each patch, so expected
// values can be worked out by hand.
std::shared_ptr<PatchEmbedding> linearPatches(uint64_t emb_dim, uint64_t patch_dim,
                                              uint64_t n_patches) {
  return PatchEmbedding::make(emb_dim, patch_dim, n_patches, 1.0F, "linear", nullptr, true, 4, 100);
}

TEST(PatchEmbedding, ShapesNamesAndSummaries) {
  auto op = linearPatches(4, 3, 2);
  auto next = linearPatches(4, 3, 2);
  // Names end in a running number shared by the ops of the process, so the test reads the first
  // op's number instead of assuming one. No other PatchEmbedding may be made between the two:
  // after patch_emb_7 the next must be patch_emb_8.
  uint32_t number = std::stoul(op->name().substr(std::string("patch_emb_").size()));
  EXPECT_EQ(next->name(), "patch_emb_" + std::to_string(number + 1));
  // The op's dimension spans all patches: 4 outputs for each of 2 patches give 8. The summary
  // below prints the 4 of a single patch instead.
  EXPECT_EQ(op->dim(), 8u);
  EXPECT_EQ(op->nonzeros({}, true), 8u);
  EXPECT_EQ(op->nonzeros({}, false), 8u);

  auto y = applied(op, {denseInput({{1, 2, 3, 4, 5, 6}})}, "y");
  EXPECT_EQ(summaryOf(y), "PatchEmbedding(" + op->name() +
                              "): x -> y [dim=4, sparsity=1, activation=Linear, "
                              "n_patches=2]");
  // The input must hold exactly the patches, 3 * 2 = 6 values, so 5 is refused when the op is
  // applied, before any data exists.
  expectError<std::invalid_argument>(
      [&] { op->apply({Input::make(5)}); },
      "Cannot apply PatchEmbedding op with weight matrix of shape (4, 3) and n_patches=2 to "
      "input tensor with dim 5.");
  expectError<std::invalid_argument>(
      [&] {
        op->apply({Input::make(6), Input::make(6)});
      },
      "Expected PatchEmbedding op to have one input.");
  // No patches: an op of dimension 0, for an input of dimension 0.
  auto no_patches = linearPatches(4, 3, 0);
  EXPECT_EQ(no_patches->dim(), 0u);
  expectError<std::invalid_argument>(
      [&] { no_patches->apply({Input::make(6)}); },
      "Cannot apply PatchEmbedding op with weight matrix of shape (4, 3) and n_patches=0 to "
      "input tensor with dim 6.");
  // The layer's range check comes before the autotune, whatever the
  // sparsity's kind of wrongness.
  for (float sparsity : {0.0F, -1.0F, std::nanf(""), 1.5F}) {
    // NaN makes every ordered comparison false, so a check written as "refuse if <= 0 or > 1"
    // would let it through; the list keeps that case covered.
    expectError<std::invalid_argument>(
        [&] { PatchEmbedding::make(100, 3, 2, sparsity, "relu", nullptr, false, 4, 10); },
        "Layer sparsity must be in the range (0.0, 1.0].");
  }

  auto sparse = PatchEmbedding::make(100, 3, 2, 0.1F, "relu", nullptr, false, 4, 10);
  // Sparsity counts per patch: 0.1 of 100 neurons is 10, and two patches make 20.
  EXPECT_EQ(sparse->nonzeros({}, true), 20u);
  auto z = applied(sparse, {denseInput({{1, 2, 3, 4, 5, 6}})}, "z");
  // No sampling settings were passed, so the op chose its own; the expected text takes them from
  // the index rather than fixing their values here.
  std::ostringstream index;
  sparse->kernel().neuronIndex()->summarize(index);
  EXPECT_EQ(summaryOf(z), "PatchEmbedding(" + sparse->name() +
                              "): x -> z [dim=100, sparsity=0.1, activation=ReLU, "
                              "n_patches=2, bias=false, sampling=(" +
                              index.str() +
                              ", rebuild_hash_tables=4, reconstruct_hash_functions=10)]");
}

TEST(PatchEmbedding, EveryPatchGoesThroughTheSameLayer) {
  auto op = linearPatches(2, 3, 2);
  // Weights are stored row by row, one row of 3 per output: (1, 0, 0) and (0, 1, 2). For patch (1,
  // 2, 3) that gives 1 + 0.5 = 1.5 and 2 + 6 - 1 = 7.
  std::vector<float> weights = {1, 0, 0, 0, 1, 2};
  std::vector<float> biases = {0.5F, -1};
  op->setWeights(weights.data());
  op->setBiases(biases.data());
  auto y = applied(op, {denseInput({{1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}})});
  forwardAll(y);
  // Patch (1, 2, 3) gives (1.5, 7), patch (4, 5, 6) gives (4.5, 16).
  EXPECT_EQ(activationsOf(y, 0), (std::vector<float>{1.5F, 7, 4.5F, 16}));
  // The second sample holds the same patches in swapped order, so its output is the first one's
  // with the two blocks swapped. Weights or biases kept per patch would break this.
  EXPECT_EQ(activationsOf(y, 1), (std::vector<float>{4.5F, 16, 1.5F, 7}));
}

TEST(PatchEmbedding, BackwardMatchesFiniteDifferences) {
  auto op = PatchEmbedding::make(3, 4, 2, 1.0F, "tanh", nullptr, true, 4, 100);
  op->initOptimizer(adam(), false);
  kestrin::testing::expectGradientsMatchFiniteDifferences(
      applied(op, {denseInput(spreadRows(2, 8, 3))}));
}

TEST(PatchEmbedding, SparseBlocksHoldLocalIds) {
  auto op = PatchEmbedding::make(100, 3, 2, 0.1F, "relu", nullptr, true, 4, 100);
  auto x = denseInput({{1, 2, 3, -4, 5, 6}});
  auto y = op->apply({x});
  y->allocate(1, /* use_sparsity= */ true);
  forwardAll(y);
  const VornVector& out = y->tensor()->getVector(0);
  // 10 active neurons in each of 2 patches.
  ASSERT_EQ(out.len, 20u);
  for (uint32_t i = 0; i < out.len; i++) {
    // The bound is the 100 neurons of one patch, not the op's 200. An id alone therefore doesn't
    // tell which patch it belongs to; its block in the output does.
    EXPECT_LT(out.active_neurons[i], 100u) << i;
  }
  op->initOptimizer(adam(), false);
  y->backpropagate(0);

  auto sparse_x = sparseInput(6, {{0, 4}}, {{1, 2}});
  // Applying checks dimensions, and 6 fits, so a sparse input is refused only once its vectors are
  // seen. The backward pass has to refuse it by itself, as it is called here without a successful
  // forward pass.
  auto on_sparse = op->apply({sparse_x});
  on_sparse->allocate(1, true);
  expectError<std::invalid_argument>([&] { forwardAll(on_sparse); }, "Expected dense patches.");
  expectError<std::invalid_argument>([&] { on_sparse->backpropagate(0); },
                                     "Expected dense patches.");
}

TEST(PatchEmbedding, RebuildsAndReconstructsOnSchedule) {
  auto op = PatchEmbedding::make(64, 3, 2, 0.25F, "relu", nullptr, true, 4, 10);
  op->initOptimizer(adam(), false);
  std::vector<uint32_t> rebuild_counters;
  for (uint32_t update = 1; update <= 10; update++) {
    op->updateParameters(0.001F, update);
    rebuild_counters.push_back(op->schedule().updatesSinceRebuild());
  }
  // Updates 4 and 8 rebuild the tables and reset the counter. Update 10 reconstructs the hash
  // functions, which resets the rebuild counter too, although only 2 updates had passed since the
  // last rebuild.
  EXPECT_EQ(rebuild_counters, (std::vector<uint32_t>{1, 2, 3, 0, 1, 2, 3, 0, 1, 0}));
  EXPECT_EQ(op->schedule().updatesSinceReconstruct(), 0u);
}

TEST(PatchEmbedding, RoundTripsThroughTheArchive) {
  auto op = PatchEmbedding::make(64, 3, 2, 0.25F, "relu", nullptr, true, 4, 10);
  // Asking for optimizer state before an optimizer exists is no error; the entry is just left out.
  auto without_state = op->toArchive(true);
  EXPECT_FALSE(without_state->contains("weight_optimizer"));
  op->initOptimizer(adam(), false);
  auto tree = op->toArchive(true);
  EXPECT_TRUE(tree->contains("weight_optimizer"));
  EXPECT_TRUE(tree->contains("bias_optimizer"));

  auto read = PatchEmbedding::fromArchive(*throughBytes(tree));
  EXPECT_EQ(read->name(), op->name());
  EXPECT_EQ(read->nPatches(), 2u);
  EXPECT_EQ(read->schedule().reconstructHashFunctions(), 10u);
  // The pointers are dereferenced to compare values, as the op read back has its own parameters.
  EXPECT_EQ(*read->parameters()[0], *op->parameters()[0]);
  EXPECT_NE(read->kernel().weightOptimizer(), nullptr);

  auto x = denseInput(spreadRows(2, 6, 5));
  auto original = applied(op, {x});
  auto copy = applied(read, {x});
  forwardAll(original);
  forwardAll(copy);
  EXPECT_EQ(activationsOf(copy, 1), activationsOf(original, 1));

  expectError<std::runtime_error>(
      [&] { PatchEmbedding::fromArchive(*tree); },
      "Cannot access the parameter in a ParameterReference before saving and loading.");
  expectError<std::invalid_argument>(
      [&] {
        PatchEmbedding::fromArchive(
            *throughBytes(kestrin::testing::withEntry(tree, "type", ar::str("fc"))));
      },
      "Expected op type 'patch_emb' but received type 'fc'.");
}

}  // namespace
}  // namespace kestrin::vorn
