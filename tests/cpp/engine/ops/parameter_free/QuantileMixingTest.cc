/*
 * Checks an op that works through a vector window by window, keeps the values at or above a
 * threshold set by a fraction, and replaces the rest with 0 while the length stays the same. Small
 * rows with known results pin down ties, NaN and very small fractions; gradients are then checked
 * by hand and against finite differences. Settings can enter through make, an archive map or
 * legacy bytes, and the same limits are tested on each route because a stored op never passes
 * through apply. Default names are numbered per class, so tests that compare numbers read them
 * from live ops instead of assuming a start value.
 */
#include "engine/ops/parameter_free/QuantileMixing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/ArchiveBytes.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/Model.h"
#include "engine/OpInputs.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/MaxPool1D.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using namespace vorn::testing;

// Runs one row through a fresh op and returns the output. A new op per call matters because an
// op's output dim is fixed by its first apply, and the rows used here differ in length.
std::vector<float> mixed(const std::vector<float>& row, uint64_t window_size, float frac) {
  auto y = applied(QuantileMixing::make(window_size, frac), {denseInput({row})});
  forwardAll(y);
  return activationsOf(y);
}

TEST(QuantileMixing, KeepsTheValuesAtOrAboveEachWindowsThreshold) {
  EXPECT_EQ(mixed({1, 4, 2, 3}, 4, 0.5), (std::vector<float>{0, 4, 0, 3}));
  EXPECT_EQ(mixed({1, 4, 2, 3}, 4, 0.25), (std::vector<float>{0, 4, 0, 0}));
  // Each window has its own threshold: 3 in the first and 7 in the second. Ranking the whole row
  // at once would keep 5 to 8 and drop the 4 and the 3.
  EXPECT_EQ(mixed({1, 4, 2, 3, 8, 5, 7, 6}, 4, 0.5), (std::vector<float>{0, 4, 0, 3, 8, 0, 7, 0}));
  // Values equal to the threshold are kept, so a window of ties survives whole and can hold more
  // values than frac asks for.
  for (float frac : {0.1F, 0.5F, 0.9F}) {
    EXPECT_EQ(mixed({2, 2, 2, 2}, 4, frac), (std::vector<float>{2, 2, 2, 2}));
  }
  // A NaN ranks above every number and is itself dropped.
  float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN and 4 take the two upper ranks, so the threshold is 4 and the 3 is dropped, although it
  // was kept when the row held 1 instead of NaN.
  EXPECT_EQ(mixed({nan, 4, 2, 3}, 4, 0.5), (std::vector<float>{0, 4, 0, 0}));
}

// Only the 4 and the 3 are kept, so indexes 1 and 3 get 1 + 6 = 7 and 1 + 8 = 9. The other two
// keep the gradient of 1 they started with.
TEST(QuantileMixing, PassesTheGradientAtKeptPositions) {
  auto x = denseInput({{1, 4, 2, 3}});
  auto y = applied(QuantileMixing::make(4, 0.5), {x});
  forwardAll(y);
  setGradients(x, {1, 1, 1, 1});
  setGradients(y, {5, 6, 7, 8});
  y->backpropagate(0);
  EXPECT_EQ(gradientsOf(x), (std::vector<float>{1, 7, 1, 9}));
}

TEST(QuantileMixing, BackwardMatchesFiniteDifferencesAndAddsUp) {
  auto x = denseInput(spreadRows(3, 12, 41));
  kestrin::testing::expectGradientsMatchFiniteDifferences(
      applied(QuantileMixing::make(4, 0.3), {x}));
  // Both window sizes divide the input's dim of 12, so two different ops can feed gradients into
  // one input.
  kestrin::testing::expectInputGradientsAddUp(applied(QuantileMixing::make(4, 0.5), {x}),
                                              applied(QuantileMixing::make(6, 0.5), {x}));

  auto without_gradients =
      applied(QuantileMixing::make(2, 0.5), {denseInput({{1, 2}}, "x", false)});
  forwardAll(without_gradients);
  without_gradients->backpropagate(0);
}

TEST(QuantileMixing, RefusesSettingsThatKeepNothingOrDivideByZero) {
  // Both ends of the range are excluded. NaN compares false with everything, so a check written as
  // frac <= 0 or frac >= 1 would let it through.
  for (float frac : {0.0F, 1.0F, -0.5F, std::numeric_limits<float>::quiet_NaN()}) {
    expectError<std::invalid_argument>(
        [&] { QuantileMixing::make(4, frac); },
        "Frac argument to QuantilMixing must be in the range (0,1).");
  }
  expectError<std::invalid_argument>([] { QuantileMixing::make(0, 0.5); },
                                     "Invalid parameter: window_size must be greater than 0.");
  // 1 - 1e-9 rounds to 1 in single precision.
  expectError<std::invalid_argument>(
      [] { QuantileMixing::make(4, 1e-9); },
      "Frac argument to QuantileMixing is too small to keep any value of a "
      "window of size 4.");
  // A fraction of 1e-3 asks for far less than one of four values, yet the largest is still kept,
  // because 1 - 1e-3 stays below 1 in single precision.
  EXPECT_EQ(mixed({1, 4, 2, 3}, 4, 1e-3), (std::vector<float>{0, 4, 0, 0}));
}

TEST(QuantileMixing, FixesItsOutputOnFirstApply) {
  auto op = QuantileMixing::make(3, 0.5);
  op->apply({Input::make(9)});
  EXPECT_EQ(op->dim(), 9u);
  EXPECT_EQ(op->nonzeros({}, false), 9u);
  // 12 is a multiple of the window size too; it is refused only because the first apply fixed the
  // dim at 9.
  expectError<std::invalid_argument>(
      [&] { op->apply({Input::make(12)}); },
      "Cannot apply QuantileMixing with output dim 9 to input with dim 12.");

  auto uneven = QuantileMixing::make(3, 0.5);
  expectError<std::invalid_argument>(
      [&] { uneven->apply({Input::make(10)}); },
      "Output dim must be a multiple of window size for QuantileMixing.");
  // The dim is taken from the input before the multiple is checked, so a refused first apply still
  // fixes it.
  EXPECT_EQ(uneven->dim(), 10u);
  expectError<std::invalid_argument>([] { QuantileMixing::make(3, 0.5)->apply({Input::make(0)}); },
                                     "Cannot apply quantile mixing to input with dim=0.");
  expectError<std::invalid_argument>([] { QuantileMixing::make(3, 0.5)->apply({}); },
                                     "QuantileMixing op expects a single input.");

  auto sparse = applied(QuantileMixing::make(2, 0.5), {sparseInput(4, {{0, 3}}, {{1, 2}})});
  expectError<std::invalid_argument>([&] { sparse->forward(0, true); },
                                     "QuantileMixing expects a dense input.");
}

// The number at the end of a default name.
uint32_t nameNumber(const Op& op) {
  // Searches from the end, because a name such as "max_pool_1d_7" has a digit inside its prefix;
  // the result there is 7. A name that does not end in a digit makes stoul throw.
  return std::stoul(op.name().substr(op.name().find_last_not_of("0123456789") + 1));
}

TEST(QuantileMixing, ItsOpsLiveInOneModelWithPoolingOpsOfTheSameNumber) {
  auto mix = QuantileMixing::make(4, 0.5);
  // At most one of the two loops runs, since each stops as soon as the numbers are equal. The test
  // needs equal numbers because only then do the names differ by prefix alone.
  auto pool = MaxPool1D::make(2);
  // Each class counts its own ops; bring the two counts level.
  while (nameNumber(*mix) < nameNumber(*pool)) {
    mix = QuantileMixing::make(4, 0.5);
  }
  while (nameNumber(*pool) < nameNumber(*mix)) {
    pool = MaxPool1D::make(2);
  }
  ASSERT_EQ(nameNumber(*mix), nameNumber(*pool));
  EXPECT_NE(mix->name(), pool->name());

  auto x = Input::make(8);
  auto y = pool->apply({mix->apply({x})});
  auto model = Model::make({x}, {y}, {CategoricalCrossEntropy::make(y, Input::make(y->dim()))}, {},
                           AdamFactory::make(0.9F, 0.999F, 1e-7F));
  // Both ops must be present in the model, which needs their names to be told apart.
  EXPECT_EQ(model->ops().size(), 2u);
  // Ops stored under the older default names read back under them.
  mix->setName("max_pool_1d_1");
  auto read = Op::fromArchive(*kestrin::testing::throughBytes(mix->toArchive(false)));
  EXPECT_EQ(read->name(), "max_pool_1d_1");
}

TEST(QuantileMixing, NamesSummariesAndBothArchiveForms) {
  auto op = QuantileMixing::make(4, 0.25);
  auto next = QuantileMixing::make(4, 0.25);
  ASSERT_EQ(op->name().rfind("quantile_mixing_", 0), 0u);
  uint32_t n = std::stoul(op->name().substr(std::string("quantile_mixing_").size()));
  EXPECT_EQ(next->name(), "quantile_mixing_" + std::to_string(n + 1));

  auto out = op->apply({denseInput({std::vector<float>(8)}, "a")});
  out->setName("b");
  // The name is changed after apply, and the summary still shows the new one.
  op->setName("mix");
  EXPECT_EQ(summaryOf(out), "QuantileMixing(mix): a -> b[window_size=4, frac=0.25]");

  auto archive = op->toArchive(false);
  EXPECT_EQ(archive->map().size(), 5u);
  auto read = Op::fromArchive(*kestrin::testing::throughBytes(archive));
  ASSERT_NE(std::dynamic_pointer_cast<QuantileMixing>(read), nullptr);
  EXPECT_EQ(read->name(), "mix");
  EXPECT_EQ(read->dim(), 8u);
  auto read_archive = read->toArchive(false);
  EXPECT_EQ(read_archive->getAs<uint64_t>("window_size"), 4u);
  EXPECT_EQ(read_archive->getAs<float>("frac"), 0.25F);

  // Builds an archive map by hand, with the same five keys that toArchive writes, so fromArchive
  // can be given settings that make or apply would have refused.
  auto stored = [](uint64_t output_dim, uint64_t window_size, float frac) {
    auto map = ar::Map::make();
    map->set("name", ar::str("mix"));
    map->set("type", ar::str("quantile_mixing"));
    map->set("output_dim", ar::u64(output_dim));
    map->set("window_size", ar::u64(window_size));
    map->set("frac", ar::f32(frac));
    return map;
  };
  // 0 is a multiple of any window size, so the divisibility check alone would let this op through;
  // it needs a check of its own.
  expectError<std::invalid_argument>([&] { QuantileMixing::fromArchive(*stored(0, 4, 0.5)); },
                                     "A stored QuantileMixing op must have an output dim above 0.");
  expectError<std::invalid_argument>(
      [&] { QuantileMixing::fromArchive(*stored(10, 4, 0.5)); },
      "Output dim must be a multiple of window size for QuantileMixing.");
  expectError<std::invalid_argument>([&] { QuantileMixing::fromArchive(*stored(8, 0, 0.5)); },
                                     "Invalid parameter: window_size must be greater than 0.");
  expectError<std::invalid_argument>([&] { QuantileMixing::fromArchive(*stored(8, 4, 1.5)); },
                                     "Frac argument to QuantilMixing must be in the range (0,1).");

  // Legacy body: name, then frac ahead of output_dim and window_size.
  std::string bytes = kestrin::testing::binaryBytes(OpPtr(op));
  EXPECT_NE(bytes.find("kestrin::vorn::QuantileMixing"), std::string::npos);
  float quarter = 0.25F;
  // The tail is 20 bytes: 4 for frac, 8 for the output dim of 8 and 8 for the window size of 4.
  std::string payload(reinterpret_cast<const char*>(&quarter), 4);
  payload += std::string("\x08\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(bytes.substr(bytes.size() - 20), payload);
  auto loaded = kestrin::testing::pointerFromBinaryBytes<Op>(bytes);
  EXPECT_EQ(loaded->name(), "mix");
  EXPECT_EQ(loaded->dim(), 8u);
  EXPECT_EQ(loaded->toArchive(false)->getAs<float>("frac"), 0.25F);

  // Replacing the last 16 bytes leaves the name and frac as they were and changes only the two
  // sizes, here to 7 and 4.
  std::string uneven =
      bytes.substr(0, bytes.size() - 16) + std::string("\x07\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 16);
  expectError<std::invalid_argument>(
      [&] { kestrin::testing::pointerFromBinaryBytes<Op>(uneven); },
      "Output dim must be a multiple of window size for QuantileMixing.");
  // An op saved before any apply would have an output dim of 0; the binary route refuses it just
  // as the map route does.
  std::string unapplied =
      bytes.substr(0, bytes.size() - 16) + std::string("\0\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 16);
  expectError<std::invalid_argument>(
      [&] { kestrin::testing::pointerFromBinaryBytes<Op>(unapplied); },
      "A stored QuantileMixing op must have an output dim above 0.");
}

}  // namespace
}  // namespace kestrin::vorn
