/*
 * Checks an op that adds up equally long patches of a vector, position by position, and hands the
 * output's gradient back to the entries that fed each sum. Dense inputs are split by position,
 * while sparse ones carry ids that are already local to a patch, so the two kinds are tested
 * separately and have different failure cases. Shapes are checked both in apply and during the
 * passes, and the last test follows the settings and the name through the archive map and the
 * binary form.
 */
#include "engine/ops/parameter_free/PatchSum.h"

#include <gtest/gtest.h>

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

// Three patches of two: 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12. Going back, each patch receives the same
// (1, -1) on top of the 1s already there, giving 2 and 0.
TEST(PatchSum, SumsDensePatchesAndCopiesTheGradientBack) {
  auto x = denseInput({{1, 2, 3, 4, 5, 6}});
  auto y = applied(PatchSum::make(3, 2), {x});
  forwardAll(y);
  EXPECT_EQ(activationsOf(y), (std::vector<float>{9, 12}));

  setGradients(x, {1, 1, 1, 1, 1, 1});
  setGradients(y, {1, -1});
  y->backpropagate(0);
  EXPECT_EQ(gradientsOf(x), (std::vector<float>{2, 0, 2, 0, 2, 0}));
}

// Ids here are places within a patch, not within the input of dim 4. Id 0 occurs twice, so its
// output is 1 + 3 = 4, and both of its entries get the gradient 5.
TEST(PatchSum, SumsSparseEntriesByTheirLocalIds) {
  auto x = sparseInput(4, {{0, 1, 0}}, {{1, 2, 3}});
  auto y = applied(PatchSum::make(2, 2), {x});
  forwardAll(y);
  EXPECT_EQ(activationsOf(y), (std::vector<float>{4, 2}));

  setGradients(y, {5, 7});
  y->backpropagate(0);
  EXPECT_EQ(gradientsOf(x), (std::vector<float>{5, 7, 5}));
}

TEST(PatchSum, BackwardMatchesFiniteDifferences) {
  auto dense = denseInput(spreadRows(2, 12, 21));
  // The ids stay below the patch dim of 4 although the input's dim is 12.
  auto sparse = sparseInput(12, {{0, 3, 0, 1}, {2, 2, 1, 3}}, spreadRows(2, 4, 22));
  kestrin::testing::expectGradientsMatchFiniteDifferences(applied(PatchSum::make(3, 4), {dense}));
  kestrin::testing::expectGradientsMatchFiniteDifferences(applied(PatchSum::make(3, 4), {sparse}));
  kestrin::testing::expectInputGradientsAddUp(applied(PatchSum::make(3, 4), {dense}),
                                              applied(PatchSum::make(2, 6), {dense}));

  auto without_gradients = applied(PatchSum::make(1, 2), {denseInput({{1, 2}}, "x", false)});
  forwardAll(without_gradients);
  without_gradients->backpropagate(0);
}

TEST(PatchSum, RefusesVectorsThatDoNotFitThePatches) {
  // An id at patch_dim cannot come from a patch embedding; the dense length
  // can only be wrong behind a tensor installed from outside.
  auto sparse = applied(PatchSum::make(2, 2), {sparseInput(4, {{1, 2}}, {{1, 1}})});
  // The backward pass runs without a forward pass before it, so it has to check the ids itself.
  for (const auto& pass : std::vector<std::function<void()>>{[&] { sparse->forward(0, true); },
                                                             [&] { sparse->backpropagate(0); }}) {
    expectError<std::invalid_argument>(pass,
                                       "Cannot sum sparse index 2 in PatchSum for patch_dim=2.");
  }
  auto op = PatchSum::make(2, 3);
  // Building the computation directly goes around the dim check in apply, so a vector of 5 reaches
  // the forward pass, where 2 x 3 = 6 is expected.
  auto misfed = Computation::make(op, {denseInput({{1, 2, 3, 4, 5}})});
  misfed->allocate(1, true);
  expectError<std::invalid_argument>(
      [&] { misfed->forward(0, true); },
      "Expected input to patch dim to have 6 elements, but found 5 elements.");

  op->apply({Input::make(6)});
  expectError<std::invalid_argument>(
      [&] { op->apply({Input::make(7)}); },
      "Cannot apply PatchSum expecting 2 patches of dim 3 to input with dim 7.");
  expectError<std::invalid_argument>(
      [&] {
        op->apply({Input::make(6), Input::make(6)});
      },
      "Expected PatchSum op to have one input.");

  // 2^63 + 2 patches of dim 4 would pass for an input of dim 8 if the
  // product were allowed to wrap.
  expectError<std::invalid_argument>([] { PatchSum::make((uint64_t{1} << 63) + 2, 4); },
                                     "Invalid parameter: n_patches must be less than 2^32.");
}

TEST(PatchSum, NamesSummariesAndBothArchiveForms) {
  auto op = PatchSum::make(4, 8);
  auto next = PatchSum::make(1, 1);
  uint32_t n = std::stoul(op->name().substr(std::string("patch_sum_").size()));
  EXPECT_EQ(next->name(), "patch_sum_" + std::to_string(n + 1));
  // The output dim is the patch dim and is known before the first apply, unlike that of an op
  // which takes it from its input.
  EXPECT_EQ(op->dim(), 8u);
  EXPECT_EQ(op->nonzeros({}, true), 8u);

  op->setName("patch_sum_1");
  auto out = op->apply({denseInput({std::vector<float>(32)}, "tensor_1")});
  out->setName("tensor_2");
  EXPECT_EQ(summaryOf(out),
            "PatchSum(patch_sum_1): tensor_1 -> tensor_2[n_patches=4, "
            "patch_dim=8]");

  auto archive = op->toArchive(false);
  EXPECT_EQ(archive->map().size(), 4u);
  EXPECT_EQ(archive->getAs<uint64_t>("n_patches"), 4u);
  EXPECT_EQ(archive->getAs<uint64_t>("patch_dim"), 8u);
  auto read = Op::fromArchive(*kestrin::testing::throughBytes(archive));
  ASSERT_NE(std::dynamic_pointer_cast<PatchSum>(read), nullptr);
  EXPECT_EQ(read->name(), "patch_sum_1");
  EXPECT_EQ(read->dim(), 8u);
  // Reading an op back leaves the name counter alone: only op and next have used it since n was
  // taken, so the next number is n + 2.
  EXPECT_EQ(PatchSum::make(1, 1)->name(), "patch_sum_" + std::to_string(n + 2));

  std::string bytes = kestrin::testing::binaryBytes(OpPtr(op));
  EXPECT_NE(bytes.find("kestrin::vorn::PatchSum"), std::string::npos);
  // Body: name (8 + 11), n_patches, patch_dim.
  EXPECT_EQ(bytes.substr(bytes.size() - 16),
            std::string("\x04\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0", 16));
  // The op is written and read through a base pointer, so the class name in the bytes decides
  // which type is built.
  auto loaded = kestrin::testing::pointerFromBinaryBytes<Op>(bytes);
  EXPECT_EQ(loaded->toArchive(false)->getAs<uint64_t>("n_patches"), 4u);
  EXPECT_EQ(loaded->name(), "patch_sum_1");
  EXPECT_EQ(loaded->dim(), 8u);
}

}  // namespace
}  // namespace kestrin::vorn
