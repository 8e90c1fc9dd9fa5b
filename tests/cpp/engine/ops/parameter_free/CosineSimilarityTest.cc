/*
 * Checks the op that gives the dot product of two vectors divided by the product of their norms,
 * for dense and sparse inputs in either position. Most values are worked out by hand, including
 * repeated sparse ids, which count differently in the first input, the second input and the norms.
 * The backward pass is checked first at a cosine of zero, where the gradient formula loses one of
 * its two terms, and then against finite differences. The last tests cover refused inputs and the
 * name, which is the one thing besides the type that storage has to keep.
 */
#include "engine/ops/parameter_free/CosineSimilarity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "common/ArchiveBytes.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/OpInputs.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using namespace vorn::testing;

// Builds a fresh op for each call and returns the single output of the first sample, so the inputs
// need only one row.
float cosineOf(const ComputationPtr& a, const ComputationPtr& b) {
  auto out = applied(CosineSimilarity::make(), {a, b});
  forwardAll(out);
  return activationsOf(out)[0];
}

TEST(CosineSimilarity, GivesTheCosineOfDenseAndSparseVectors) {
  // The dot product is 12 + 12 = 24 and both norms are 5, giving 24 / 25 = 0.96.
  EXPECT_FLOAT_EQ(cosineOf(denseInput({{3, 4}}), denseInput({{4, 3}})), 0.96F);
  EXPECT_FLOAT_EQ(cosineOf(denseInput({{3, 4}}), denseInput({{3, 4}})), 1.0F);
  EXPECT_FLOAT_EQ(cosineOf(denseInput({{3, 4}}), denseInput({{-3, -4}})), -1.0F);
  // The sparse ids 1 and 6 meet the dense values 4 and 3, so this is the same 0.96; dense zeros
  // elsewhere add nothing.
  EXPECT_FLOAT_EQ(
      cosineOf(sparseInput(8, {{1, 6}}, {{3, 4}}), denseInput({{0, 4, 0, 0, 0, 0, 3, 0}})), 0.96F);
  // A repeated id in a sparse second input counts with its last value.
  // A repeated id in a sparse second input counts with its last value, also
  // under a dense first one; its norm counts every entry. A first input's
  // repeats count each time.
  const float last_only = 3 / std::sqrt(9.0F + 16 + 81);
  // Id 2 holds 9 and then 3, and only the 3 enters the dot product. The norm still takes the three
  // entries, the square root of 81 + 16 + 9 = 106, while the first input's norm is 1.
  EXPECT_FLOAT_EQ(cosineOf(sparseInput(8, {{2}}, {{1}}), sparseInput(8, {{2, 5, 2}}, {{9, 4, 3}})),
                  last_only);
  EXPECT_FLOAT_EQ(
      cosineOf(denseInput({{0, 0, 1, 0, 0, 0, 0, 0}}), sparseInput(8, {{2, 5, 2}}, {{9, 4, 3}})),
      last_only);
  // Here the repeats are in the first input, so each meets the dense 3 and the dot product is 3 +
  // 3 = 6. The norms are sqrt(2) and 3.
  EXPECT_FLOAT_EQ(cosineOf(sparseInput(4, {{2, 2}}, {{1, 1}}), denseInput({{0, 0, 3, 0}})),
                  6 / (std::sqrt(2.0F) * 3));
  // A zero vector has norm 0, so the result is 0 / 0. The op passes on the NaN and does not
  // substitute a value.
  EXPECT_TRUE(std::isnan(cosineOf(denseInput({{0, 0}}), denseInput({{1, 2}}))));
}

TEST(CosineSimilarity, OrthogonalInputsTakeEachOthersDirection) {
  auto a = denseInput({{1, 0}}, "a");
  auto b = denseInput({{0, 1}}, "b");
  auto out = applied(CosineSimilarity::make(), {a, b});
  forwardAll(out);
  setGradients(out, {1});
  out->backpropagate(0);
  // The gradient for a is b / (|a||b|) - cos * a / |a|^2. With a cosine of 0 the second term
  // vanishes, and with unit norms what remains is exactly b, and likewise a for b.
  EXPECT_EQ(gradientsOf(a), (std::vector<float>{0, 1}));
  EXPECT_EQ(gradientsOf(b), (std::vector<float>{1, 0}));

  // The products 1 * 3 and 2 * -1.5 cancel, so the cosine is again 0. Each entry's gradient is
  // then its partner's value over the product of the norms, whose squares are 5 and 9 + 2.25 =
  // 11.25.
  auto s = sparseInput(8, {{2, 5}}, {{1, 2}}, "s");
  auto d = denseInput({{0, 0, 3, 0, 0, -1.5, 0, 0}}, "d");
  auto mixed = applied(CosineSimilarity::make(), {s, d});
  forwardAll(mixed);
  EXPECT_FLOAT_EQ(activationsOf(mixed)[0], 0);
  setGradients(mixed, {1});
  mixed->backpropagate(0);
  float norms = std::sqrt(5.0F) * std::sqrt(11.25F);
  std::vector<float> d_gradients = gradientsOf(d);
  EXPECT_FLOAT_EQ(d_gradients[2], 1 / norms);
  EXPECT_FLOAT_EQ(d_gradients[5], 2 / norms);
  // This position has no partner in the sparse input and the cosine is 0, so neither term
  // contributes.
  EXPECT_EQ(d_gradients[0], 0);

  // With no id in common the dot product is 0, which removes both terms for both inputs. The
  // gradients are exactly zero, not merely small.
  auto disjoint = applied(CosineSimilarity::make(),
                          {sparseInput(8, {{0}}, {{3}}, "p"), sparseInput(8, {{1}}, {{4}}, "q")});
  forwardAll(disjoint);
  setGradients(disjoint, {1});
  disjoint->backpropagate(0);
  EXPECT_EQ(activationsOf(disjoint)[0], 0);
  EXPECT_EQ(gradientsOf(disjoint->inputs()[0]), (std::vector<float>{0}));
  EXPECT_EQ(gradientsOf(disjoint->inputs()[1]), (std::vector<float>{0}));
}

// Entries without a partner in the other vector still move the cosine
// through their own vector's norm.
TEST(CosineSimilarity, BackwardMatchesFiniteDifferences) {
  auto dense = denseInput(spreadRows(2, 6, 11), "d");
  auto other_dense = denseInput(spreadRows(2, 6, 12), "e");
  auto sparse = sparseInput(6, {{0, 4, 5}, {3, 2, 1}}, spreadRows(2, 3, 13), "s");
  // The second row repeats id 2, so the pairs below also cover the rule for repeats in a second
  // input.
  auto other_sparse = sparseInput(6, {{4, 1, 0}, {2, 2, 5}}, spreadRows(2, 3, 14), "t");
  for (const auto& [a, b] :
       std::vector<std::pair<ComputationPtr, ComputationPtr>>{{dense, other_dense},
                                                              {sparse, dense},
                                                              {dense, sparse},
                                                              {sparse, other_sparse},
                                                              {dense, other_sparse}}) {
    // The norms are small, so the cosine bends sharply.
    kestrin::testing::expectGradientsMatchFiniteDifferences(
        applied(CosineSimilarity::make(), {a, b}), {.step = 1e-3});
  }
  // The dense input is second to none in one computation and second in the other, so its gradient
  // has to collect contributions from both positions.
  kestrin::testing::expectInputGradientsAddUp(
      applied(CosineSimilarity::make(), {dense, sparse}),
      applied(CosineSimilarity::make(), {other_dense, dense}));

  // Inputs without gradients are left alone.
  auto out =
      applied(CosineSimilarity::make(), {denseInput({{1, 2}}, "a", false), denseInput({{2, 1}})});
  forwardAll(out);
  setGradients(out, {1});
  out->backpropagate(0);
  // The second input must still learn when the first has no gradients. Its first entry gets 1 / 5
  // - 0.8 * 2 / 5 = -0.12.
  EXPECT_NE(gradientsOf(out->inputs()[1])[0], 0);
}

TEST(CosineSimilarity, RefusesMismatchedInputs) {
  auto op = CosineSimilarity::make();
  op->apply({Input::make(64), Input::make(64)});
  expectError<std::invalid_argument>(
      [&] {
        // The two dims are compared with each other, and the earlier apply at 64 does not make
        // this pair acceptable.
        op->apply({Input::make(64), Input::make(32)});
      },
      "Cannot take cosine similarity between tensors with different "
      "dimensions.");
  expectError<std::invalid_argument>([&] { op->apply({Input::make(64)}); },
                                     "Expected CosineSimilarity op to have two inputs.");
}

TEST(CosineSimilarity, KeepsItsNameThroughArchivesAndSummaries) {
  auto op = CosineSimilarity::make();
  // The op starts with a fixed name and no number, so a name that tells instances apart has to be
  // set by the caller.
  EXPECT_EQ(op->name(), "unnamed-op");
  auto out = op->apply({denseInput({{1}}, "a"), denseInput({{1}}, "b")});
  out->setName("c");
  EXPECT_EQ(summaryOf(out), "CosineSimilarity(unnamed-op): a, b -> c");

  op->setName("cos");
  auto archive = op->toArchive(true);
  EXPECT_EQ(archive->map().size(), 2u);
  EXPECT_EQ(archive->getAs<std::string>("type"), "cosine_sim");
  auto read = Op::fromArchive(*kestrin::testing::throughBytes(archive));
  ASSERT_NE(std::dynamic_pointer_cast<CosineSimilarity>(read), nullptr);
  EXPECT_EQ(read->name(), "cos");
  auto other = ar::Map::make();
  other->set("type", ar::str("dot_product"));
  expectError<std::invalid_argument>(
      [&] { CosineSimilarity::fromArchive(*other); },
      "Expected op type 'cosine_sim' but received type 'dot_product'.");

  std::string bytes = kestrin::testing::binaryBytes(OpPtr(op));
  EXPECT_NE(bytes.find("kestrin::vorn::CosineSimilarity"), std::string::npos);
  // The body ends with the name alone: an eight-byte length of 3, lowest byte first, then the
  // characters.
  EXPECT_EQ(bytes.substr(bytes.size() - 11), std::string("\x03\0\0\0\0\0\0\0cos", 11));
  auto loaded = kestrin::testing::pointerFromBinaryBytes<Op>(bytes);
  ASSERT_NE(std::dynamic_pointer_cast<CosineSimilarity>(loaded), nullptr);
  EXPECT_EQ(loaded->name(), "cos");
}

}  // namespace
}  // namespace kestrin::vorn
