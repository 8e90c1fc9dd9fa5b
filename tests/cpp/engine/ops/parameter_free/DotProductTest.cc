/*
 * Checks the op that returns the sigmoid of the dot product of two vectors, in the dense and
 * sparse pairings. Its backward pass leaves out the sigmoid's slope and treats the incoming
 * gradient as belonging to the raw dot product. The finite-difference test therefore maps the
 * output back through logit before comparing. Unlike ops that record a dimension, this one can be
 * applied again at another size, and storage has to keep only its name and type.
 */
#include "engine/ops/parameter_free/DotProduct.h"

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

// The backward pass stands for the dot product before the sigmoid.
double logit(double y) { return std::log(y) - std::log1p(-y); }

TEST(DotProduct, SparseAgainstDenseGivesTheSigmoidAndUnscaledGradients) {
  auto a = sparseInput(8, {{2, 5}}, {{1, 2}}, "a");
  auto b = denseInput({{0, 0, 3, 0, 0, -1.5, 0, 0}}, "b");
  auto out = applied(DotProduct::make(), {a, b});
  forwardAll(out);
  // The products 1 * 3 and 2 * -1.5 cancel, and the sigmoid of 0 is 0.5.
  EXPECT_EQ(activationsOf(out), (std::vector<float>{0.5}));

  setGradients(out, {2});
  out->backpropagate(0);
  // Each entry gets the output gradient 2 times its partner's value: 2 * 3 = 6 and 2 * -1.5 = -3.
  // Scaling by the sigmoid's slope of 0.25 at this point would give 1.5 and -0.75 instead.
  EXPECT_EQ(gradientsOf(a), (std::vector<float>{6, -3}));
  // The dense side changes only at ids 2 and 5, where the sparse input has entries.
  EXPECT_EQ(gradientsOf(b), (std::vector<float>{0, 0, 2, 0, 0, 4, 0, 0}));
}

TEST(DotProduct, MatchesEveryMixOfDenseAndSparse) {
  // The dot product is written before the sigmoid, so it can be checked by hand. For the dense
  // input meeting ids 1 and 4 it is 2 + 5 = 7, and for the dense one meeting id 1 twice it is 2 *
  // 7 + 2 * 9 = 32.
  struct Case {
    ComputationPtr a;
    ComputationPtr b;
    float expected_dot;
  };
  const std::vector<Case> cases = {
      {denseInput({{1, 2}}), denseInput({{2, -1}}), 0},
      {denseInput({{1, 2, 3, 4, 5, 6}}), sparseInput(6, {{1, 4}}, {{1, 1}}), 7},
      // Sparse on both sides: only the last entry of an id repeated in b.
      {sparseInput(6, {{1, 3}}, {{2, 1}}), sparseInput(6, {{3, 1, 1}}, {{5, 7, 9}}), 2 * 9 + 1 * 5},
      // A dense a meets every repeated entry.
      {denseInput({{0, 2, 0, 0, 0, 0}}), sparseInput(6, {{1, 1}}, {{7, 9}}), 32},
      {sparseInput(6, {{0}}, {{3}}), sparseInput(6, {{5}}, {{4}}), 0},
  };
  for (const auto& c : cases) {
    auto out = applied(DotProduct::make(), {c.a, c.b});
    forwardAll(out);
    EXPECT_FLOAT_EQ(activationsOf(out)[0], 1 / (1 + std::exp(-c.expected_dot)));
  }
}

TEST(DotProduct, BackwardMatchesFiniteDifferences) {
  kestrin::testing::FiniteDifferenceOptions options;
  // Without this transform the numeric slopes would include the sigmoid's derivative, which the
  // backward pass omits, and the comparison would fail.
  options.output_transform = logit;
  auto dense = denseInput(spreadRows(2, 6, 3), "d");
  auto other_dense = denseInput(spreadRows(2, 6, 4), "e");
  auto sparse = sparseInput(6, {{0, 4, 5}, {3, 2, 1}}, spreadRows(2, 3, 5), "s");
  // The second row repeats id 2, so the sparse pair also covers the rule that only the last repeat
  // in b counts.
  auto other_sparse = sparseInput(6, {{4, 1, 0}, {2, 2, 5}}, spreadRows(2, 3, 6), "t");
  for (const auto& [a, b] :
       std::vector<std::pair<ComputationPtr, ComputationPtr>>{{dense, other_dense},
                                                              {sparse, dense},
                                                              {dense, sparse},
                                                              {sparse, other_sparse},
                                                              {dense, dense}}) {
    // The final pair passes one computation as both inputs, so its gradient has to take the
    // contributions of both sides.
    kestrin::testing::expectGradientsMatchFiniteDifferences(applied(DotProduct::make(), {a, b}),
                                                            options);
  }
  // The dense input comes first in one computation and second in the other, and the contributions
  // from both must add up.
  kestrin::testing::expectInputGradientsAddUp(applied(DotProduct::make(), {dense, sparse}),
                                              applied(DotProduct::make(), {other_dense, dense}));
}

TEST(DotProduct, RefusesMismatchedInputsAndKeepsNoState) {
  auto op = DotProduct::make();
  op->apply({Input::make(64), Input::make(64)});
  // A different size is accepted on the same op, because only the two inputs of one apply are
  // compared. The output is a single value whatever their size.
  op->apply({Input::make(32), Input::make(32)});
  EXPECT_EQ(op->dim(), 1u);
  EXPECT_EQ(op->nonzeros({}, true), 1u);
  expectError<std::invalid_argument>(
      [&] {
        op->apply({Input::make(64), Input::make(32)});
      },
      "Cannot take dot product between tensors with different dimensions.");
  expectError<std::invalid_argument>([&] { op->apply(ComputationList{Input::make(64)}); },
                                     "Expected DotProduct op to have two inputs.");
}

TEST(DotProduct, KeepsTheBaseNameThroughArchivesAndSummaries) {
  EXPECT_EQ(DotProduct::make()->name(), "unnamed-op");
  // A second op gets the same name as the first, since no counter is involved. Callers that need
  // distinct names must set them.
  EXPECT_EQ(DotProduct::make()->name(), "unnamed-op");

  auto op = DotProduct::make();
  auto out = op->apply({denseInput({{1}}, "tensor_5"), denseInput({{1}}, "tensor_9")});
  out->setName("tensor_10");
  EXPECT_EQ(summaryOf(out), "DotProduct(unnamed-op): tensor_5, tensor_9 -> tensor_10");

  op->setName("dot");
  auto archive = op->toArchive(false);
  EXPECT_EQ(archive->map().size(), 2u);
  auto read = Op::fromArchive(*kestrin::testing::throughBytes(archive));
  ASSERT_NE(std::dynamic_pointer_cast<DotProduct>(read), nullptr);
  EXPECT_EQ(read->name(), "dot");

  std::string bytes = kestrin::testing::binaryBytes(OpPtr(op));
  EXPECT_NE(bytes.find("kestrin::vorn::DotProduct"), std::string::npos);
  // The legacy form ends with the name: its length as eight bytes, lowest first, then the three
  // characters, and nothing after them.
  EXPECT_EQ(bytes.substr(bytes.size() - 11), std::string("\x03\0\0\0\0\0\0\0dot", 11));
  auto loaded = kestrin::testing::pointerFromBinaryBytes<Op>(bytes);
  ASSERT_NE(std::dynamic_pointer_cast<DotProduct>(loaded), nullptr);
  EXPECT_EQ(loaded->name(), "dot");
}

}  // namespace
}  // namespace kestrin::vorn
