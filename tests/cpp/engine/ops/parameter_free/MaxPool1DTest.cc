/*
 * Checks that max pooling over fixed windows picks the right values, returns gradients to the
 * winning inputs and refuses shapes it cannot pool. The numeric tests apply an op to hand-made
 * inputs, run the forward pass, place gradients on the output and then call backpropagate, in that
 * order. The other tests cover state that outlives a call: the output dim fixed by the first
 * apply, the numbered default names, and the stored bytes, which are edited to bring in windows
 * that the op must refuse.
 */
#include "engine/ops/parameter_free/MaxPool1D.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/OpInputs.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using namespace vorn::testing;

// The windows are (1, 5), (3, 3) and (-1, -2). The tie in the second goes to index 2, so 20 lands
// there and index 3 keeps its 4; the third shows that the running maximum does not start from 0.
TEST(MaxPool1D, RoutesEachGradientToTheFirstMaximum) {
  auto x = denseInput({{1, 5, 3, 3, -1, -2}});
  auto y = applied(MaxPool1D::make(2), {x});
  forwardAll(y);
  EXPECT_EQ(activationsOf(y), (std::vector<float>{5, 3, -1}));

  // Nonzero starting gradients show that the backward pass adds to them: 2 + 10 = 12 at index 1.
  setGradients(x, {1, 2, 3, 4, 5, 6});
  setGradients(y, {10, 20, 30});
  y->backpropagate(0);
  EXPECT_EQ(gradientsOf(x), (std::vector<float>{1, 12, 23, 4, 35, 6}));
}

TEST(MaxPool1D, BackwardMatchesFiniteDifferencesAndAddsUp) {
  auto x = denseInput(spreadRows(3, 12, 31));
  auto pool = MaxPool1D::make(3);
  kestrin::testing::expectGradientsMatchFiniteDifferences(applied(pool, {x}));
  kestrin::testing::expectInputGradientsAddUp(applied(pool, {x}), applied(MaxPool1D::make(4), {x}));

  // An input without gradients must pass through the backward pass without being written to.
  auto without_gradients = applied(MaxPool1D::make(2), {denseInput({{1, 2}}, "x", false)});
  forwardAll(without_gradients);
  without_gradients->backpropagate(0);
}

TEST(MaxPool1D, FixesItsOutputOnFirstApplyEvenWhenThatFails) {
  auto pool = MaxPool1D::make(4);
  pool->apply({Input::make(12)});
  EXPECT_EQ(pool->dim(), 3u);
  EXPECT_EQ(pool->nonzeros({}, true), 3u);
  expectError<std::invalid_argument>(
      [&] { pool->apply({Input::make(16)}); },
      "Cannot apply MaxPool1D with window size 4 and output dim 3 to input "
      "with dim 16.");

  // 10 / 3 rounds down to 3, and that dim stays although the apply is refused; 9 = 3 x 3 then fits
  // it.
  auto uneven = MaxPool1D::make(3);
  expectError<std::invalid_argument>(
      [&] { uneven->apply({Input::make(10)}); },
      "Cannot apply MaxPool1D with window size 3 and output dim 3 to input "
      "with dim 10.");
  uneven->apply({Input::make(9)});

  expectError<std::invalid_argument>(
      [] { MaxPool1D::make(8)->apply({Input::make(5)}); },
      "Cannot apply MaxPool1D with window size 8 and output dim 0 to input "
      "with dim 5.");
  expectError<std::invalid_argument>(
      [] {
        MaxPool1D::make(2)->apply({Input::make(4), Input::make(4)});
      },
      "MaxPool1D expects a single input.");
  expectError<std::invalid_argument>([] { MaxPool1D::make(0); },
                                     "Invalid parameter: window_size must be greater than 0.");
}

TEST(MaxPool1D, RefusesSparseInputs) {
  auto y = applied(MaxPool1D::make(2), {sparseInput(4, {{0, 3}}, {{1, 2}})});
  expectError<std::invalid_argument>([&] { y->forward(0, true); },
                                     "MaxPool1D expects a dense input.");
  expectError<std::invalid_argument>([&] { y->backpropagate(0); },
                                     "MaxPool1D expects a dense input.");
}

TEST(MaxPool1D, HasOnlyTheLegacyForm) {
  auto pool = MaxPool1D::make(2);
  auto next = MaxPool1D::make(2);
  uint32_t n = std::stoul(pool->name().substr(std::string("max_pool_1d_").size()));
  EXPECT_EQ(next->name(), "max_pool_1d_" + std::to_string(n + 1));

  auto out = pool->apply({denseInput({{1, 2, 3, 4}}, "a")});
  out->setName("b");
  EXPECT_EQ(summaryOf(out), "MaxPool1D(" + pool->name() + "): a -> b[window_size=2]");
  expectError<std::invalid_argument>([&] { pool->toArchive(false); },
                                     "MaxPool1D toArchive is not implemented.");

  pool->setName("pool");
  std::string bytes = kestrin::testing::binaryBytes(OpPtr(pool));
  EXPECT_NE(bytes.find("kestrin::vorn::MaxPool1D"), std::string::npos);
  // The body ends in two little-endian 64-bit values, the output dim and then the window size, so
  // replacing the last 8 bytes below changes the window alone.
  EXPECT_EQ(bytes.substr(bytes.size() - 16),
            std::string("\x02\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16));
  auto loaded = kestrin::testing::pointerFromBinaryBytes<Op>(bytes);
  EXPECT_EQ(loaded->name(), "pool");
  EXPECT_EQ(loaded->dim(), 2u);
  loaded->apply({Input::make(4)});
  expectError<std::invalid_argument>(
      [&] { loaded->apply({Input::make(6)}); },
      "Cannot apply MaxPool1D with window size 2 and output dim 2 to input "
      "with dim 6.");

  // output_dim x window_size wraps around 64 bits to the input's dimension.
  std::string wrapping_window =
      bytes.substr(0, bytes.size() - 8) +
      kestrin::testing::littleEndianBytes<uint64_t>((uint64_t{1} << 63) + 1);
  // 2 x (2^63 + 1) = 2^64 + 2, which is 2 in 64 bits, so comparing the bare product with the
  // input's dim would accept this window.
  expectError<std::invalid_argument>(
      [&] {
        kestrin::testing::pointerFromBinaryBytes<Op>(wrapping_window)->apply({Input::make(2)});
      },
      "Cannot apply MaxPool1D with window size 9223372036854775809 and output dim 2 to input "
      "with dim 2.");

  // A window of 0 is refused while the op is being read, before any apply.
  std::string zero_window = bytes.substr(0, bytes.size() - 8) + std::string(8, '\0');
  expectError<std::invalid_argument>(
      [&] { kestrin::testing::pointerFromBinaryBytes<Op>(zero_window); },
      "Invalid parameter: window_size must be greater than 0.");
}

}  // namespace
}  // namespace kestrin::vorn
