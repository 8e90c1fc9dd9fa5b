/*
 * Checks the op that cuts an embedding into chunks as long as the feature vector. Its output holds
 * the dot product of the features with each chunk, followed by the dot product of each pair of
 * distinct chunks, so n chunks give n + n(n - 1) / 2 = n(n + 1) / 2 values. The first apply fixes
 * the chunk count and size, and later applies must match them. The tests follow this layout
 * through values, gradients, the 32-bit limit on the output dim, refused inputs and storage, which
 * leaves the layout out.
 */
#include "engine/ops/parameter_free/DlrmAttention.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ArchiveBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/FixedOp.h"
#include "engine/OpInputs.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using namespace vorn::testing;

TEST(DlrmAttention, InteractsTheFeaturesWithEveryChunkThenThePairs) {
  auto x = denseInput({{1, 0}}, "x");
  auto e = denseInput({{1, 2, 3, 4, 5, 6}}, "e");
  auto out = applied(DlrmAttention::make(), {x, e});
  forwardAll(out);
  // The chunks are {1, 2}, {3, 4} and {5, 6}. The features pick each chunk's first value, giving
  // 1, 3 and 5. The pairs follow in the order first-second, first-third, second-third: 3 + 8 = 11,
  // 5 + 12 = 17 and 15 + 24 = 39.
  EXPECT_EQ(activationsOf(out), (std::vector<float>{1, 3, 5, 11, 17, 39}));

  // A single chunk has no partner, so the output is just the feature product, 1 * 4 + 0 * 7 = 4.
  auto single = applied(DlrmAttention::make(), {x, denseInput({{4, 7}})});
  forwardAll(single);
  EXPECT_EQ(activationsOf(single), (std::vector<float>{4}));
}

TEST(DlrmAttention, SparseFeaturesIndexIntoEachChunk) {
  auto x = sparseInput(2, {{1}}, {{2}}, "x");
  auto e = denseInput({{1, 2, 3, 4}}, "e");
  auto out = applied(DlrmAttention::make(), {x, e});
  forwardAll(out);
  // Id 1 selects the second value of each chunk, so the feature value 2 gives 2 * 2 and 2 * 4. The
  // pair product 3 + 8 = 11 does not involve the features.
  EXPECT_EQ(activationsOf(out), (std::vector<float>{4, 8, 11}));

  // Only the first output carries a gradient, so only the first chunk is touched. The feature
  // entry receives that chunk's value at id 1, and the embedding receives the feature's value 2 at
  // index 1.
  setGradients(out, {1, 0, 0});
  out->backpropagate(0);
  EXPECT_EQ(gradientsOf(x), (std::vector<float>{2}));
  EXPECT_EQ(gradientsOf(e), (std::vector<float>{0, 2, 0, 0}));
}

TEST(DlrmAttention, BackwardMatchesFiniteDifferences) {
  auto e = denseInput(spreadRows(2, 12, 7), "e");
  auto dense = denseInput(spreadRows(2, 3, 8), "x");
  // The second row repeats id 1, so two feature entries read the same position of each chunk.
  auto sparse = sparseInput(3, {{2, 0}, {1, 1}}, spreadRows(2, 2, 9), "s");
  for (const auto& x : {dense, sparse}) {
    kestrin::testing::expectGradientsMatchFiniteDifferences(applied(DlrmAttention::make(), {x, e}));
  }
  // The two computations share the embedding, whose gradient must be the sum of both
  // contributions.
  kestrin::testing::expectInputGradientsAddUp(applied(DlrmAttention::make(), {dense, e}),
                                              applied(DlrmAttention::make(), {sparse, e}));
}

TEST(DlrmAttention, FixesItsLayoutOnFirstApply) {
  auto op = DlrmAttention::make();
  EXPECT_EQ(op->dim(), 0u);
  EXPECT_EQ(op->nonzeros({}, true), 0u);
  op->apply({Input::make(16), denseInput({std::vector<float>(64)})});
  op->apply({Input::make(16), denseInput({std::vector<float>(64)})});
  // An embedding of 64 split by a feature dim of 16 gives 4 chunks, hence 4 * 5 / 2 = 10 outputs.
  // The output is dense, so its nonzeros equal its dim.
  EXPECT_EQ(op->dim(), 10u);
  EXPECT_EQ(op->nonzeros({}, false), 10u);
  expectError<std::invalid_argument>(
      [&] {
        // An embedding of 48 still divides evenly, but into 3 chunks. It is refused because it
        // differs from the recorded layout, which stays as it was.
        op->apply({Input::make(16), denseInput({std::vector<float>(48)})});
      },
      "Expected DlrmAttention op to be applied to inputs yielding 4 chunks, "
      "each with dimension 16 but received inputs yielding 3 chunks with "
      "dimension 16.");
  EXPECT_EQ(op->dim(), 10u);
}

// From 65536 chunks on, n(n + 1) passes 2^32 while the pair count still fits.
TEST(DlrmAttention, CountsEveryPairOfManyChunks) {
  // With a feature dim of 1, each embedding entry is its own chunk. The last row is the largest
  // count that fits: 92681 chunks give 4294930221, and one more would pass 2^32.
  for (const auto& [chunks, pairs] : std::vector<std::pair<uint32_t, uint32_t>>{
           {65535, 2147450880U}, {65536, 2147516416U}, {92681, 4294930221U}}) {
    auto op = DlrmAttention::make();
    op->apply({Input::make(1), testing::FixedOp::make(chunks, chunks)->apply({})});
    EXPECT_EQ(op->dim(), pairs) << chunks;
  }
}

TEST(DlrmAttention, RefusesInputsThatGiveNoLayout) {
  // Reporting as many nonzeros as dims is what makes this source count as dense.
  auto dense_embedding = [](uint32_t dim) { return testing::FixedOp::make(dim, dim)->apply({}); };
  struct Case {
    ComputationPtr x;
    ComputationPtr e;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Input::make(2), dense_embedding(7),
       "Embedding dimension must be a multiple of the fully connected label "
       "dimension."},
      {Input::make(2), testing::FixedOp::make(8, 4)->apply({}), "Expected embedding to be dense."},
      {Input::make(2), Input::make(8), "Expected embedding to be dense."},
      {Input::make(0), dense_embedding(8),
       "Invalid parameter: DlrmAttention feature dimension must be greater "
       "than 0."},
      {Input::make(2), dense_embedding(0),
       "Invalid parameter: DlrmAttention embedding dimension must be greater "
       "than 0."},
      // 100000 chunks make 5000050000 pairs, past the 32 bits of a dimension;
      // 2^32 - 1 chunks would make none if n + 1 were taken in 32 bits.
      {Input::make(1), dense_embedding(100000),
       "Invalid parameter: DlrmAttention output dim must be less than 2^32."},
      {Input::make(1), dense_embedding(0xFFFFFFFFU),
       "Invalid parameter: DlrmAttention output dim must be less than 2^32."},
  };
  for (const auto& c : cases) {
    // Each case gets a new op, so no layout carries over from the case before. A dim of 0
    // afterwards shows that the refused apply recorded nothing.
    auto op = DlrmAttention::make();
    expectError<std::invalid_argument>([&] { op->apply({c.x, c.e}); }, c.message);
    EXPECT_EQ(op->dim(), 0u);
  }
  expectError<std::invalid_argument>(
      [] { DlrmAttention::make()->apply(ComputationList{Input::make(2)}); },
      "Expected DlrmAttention op to have two inputs.");

  // A sparse tensor installed in place of the embedding is refused per sample.
  auto op = DlrmAttention::make();
  op->apply({Input::make(2), dense_embedding(8)});
  // Building the computation directly goes around the checks in apply. The dims still fit, so the
  // density check in the forward pass is what has to catch the sparse embedding.
  auto misfed =
      Computation::make(op, {denseInput({{1, 1}}), sparseInput(8, {{1, 2}}, {{1, 1}}, "e")});
  misfed->allocate(1, true);
  expectError<std::invalid_argument>([&] { misfed->forward(0, true); },
                                     "Expected embedding to be dense.");
}

TEST(DlrmAttention, SummaryAndArchiveLeaveTheLayoutOut) {
  auto op = DlrmAttention::make();
  EXPECT_EQ(op->name(), "unnamed-op");
  auto out = op->apply({denseInput({std::vector<float>(16)}, "tensor_2"),
                        denseInput({std::vector<float>(48)}, "tensor_4")});
  out->setName("tensor_5");
  EXPECT_EQ(summaryOf(out),
            "DlrmAttention(unnamed-op): tensor_2, tensor_4) -> "
            "tensor_5[n_emb_chunks=3, emb_chunk_size=16]");

  op->setName("dlrm");
  auto archive = op->toArchive(true);
  // Only the name and type are stored, so the op read back has dim 0. Applying it to the same
  // inputs works out the layout again: 3 chunks and 3 pairs make 6.
  EXPECT_EQ(archive->map().size(), 2u);
  EXPECT_EQ(archive->getAs<std::string>("type"), "dlrm_attention");
  auto read = std::dynamic_pointer_cast<DlrmAttention>(
      Op::fromArchive(*kestrin::testing::throughBytes(archive)));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "dlrm");
  EXPECT_EQ(read->dim(), 0u);
  read->apply(out->inputs());
  EXPECT_EQ(read->dim(), 6u);
}

}  // namespace
}  // namespace kestrin::vorn
