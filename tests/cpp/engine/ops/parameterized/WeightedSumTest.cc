/*
 * Checks an op that cuts its input into n_chunks chunks of chunk_size, scales each chunk by its
 * own row of weights and sums them into one chunk of output. The tests work its passes out by
 * hand, run them on many threads, step it with Adam, and take it through two stored forms: the
 * archive tree and an older binary layout that can only be read. Gradient storage comes with
 * initOptimizer or with legacy optimizer state; an op fresh from make or read from an archive has
 * an empty gradient vector. Weights and gradients are flat, with position p of chunk c at c *
 * chunk_size + p.
 */
#include "engine/ops/parameterized/WeightedSum.h"

#include <gtest/gtest.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <sstream>
#include <stdexcept>

#include "common/ArchiveBytes.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/OpInputs.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "utils/ParallelLoop.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::throughBytes;
using namespace vorn::testing;

const auto kAdam = std::make_shared<AdamFactory>(0.9, 0.999, 1e-7);

// Replaces the randomly drawn weights in place, then attaches Adam state, which also gives the op
// zeroed gradients. The caller must pass n_chunks * chunk_size values.
std::shared_ptr<WeightedSum> withWeights(uint64_t n_chunks, uint64_t chunk_size,
                                         const std::vector<float>& weights) {
  auto op = WeightedSum::make(n_chunks, chunk_size);
  *op->parameters()[0] = weights;
  op->initOptimizer(kAdam, false);
  return op;
}

// Goes through bytes because a parameter in a fresh archive is only a reference, and reading it
// before saving and loading throws. The op must have an optimizer, or the archive has no such
// entry.
std::vector<float> momentumOf(const std::shared_ptr<WeightedSum>& op) {
  auto optimizer = throughBytes(op->toArchive(true))->get("optimizer");
  return *optimizer->get("momentum")->param().loadedParameter();
}

TEST(WeightedSum, WeighsEveryPositionAndAddsIntoTheInputGradients) {
  auto op = withWeights(2, 3, {1, 1, 1, 2, 2, 2});
  auto x = denseInput({{1, 2, 3, 4, 5, 6}});
  auto y = applied(op, {x});
  forwardAll(y);
  // Position 0 is 1 * 1 + 2 * 4 = 9, position 1 is 1 * 2 + 2 * 5 = 12 and position 2 is 1 * 3 + 2
  // * 6 = 15.
  EXPECT_EQ(activationsOf(y), (std::vector<float>{9, 12, 15}));

  // The input gradients start at 1, not 0, so that assigning instead of adding would show. At
  // index 3 the weight gradient is input 4 * output gradient 1 = 4, and the input gradient is 1 +
  // weight 2 * 1 = 3.
  setGradients(x, {1, 1, 1, 1, 1, 1});
  setGradients(y, {1, 0, -1});
  y->backpropagate(0);
  EXPECT_EQ(*op->gradients()[0], (std::vector<float>{1, 0, -3, 4, 0, -6}));
  EXPECT_EQ(gradientsOf(x), (std::vector<float>{2, 1, 0, 3, 1, -1}));
}

TEST(WeightedSum, BackwardMatchesFiniteDifferencesAndAddsUp) {
  auto x = denseInput(spreadRows(3, 8, 51));
  auto op = WeightedSum::make(2, 4);
  op->initOptimizer(kAdam, false);
  kestrin::testing::expectGradientsMatchFiniteDifferences(applied(op, {x}));

  // Both ops read the same 8 floats, one as 2 chunks of 4 and the other as 4 chunks of 2, so each
  // has to add its share of the input gradients without erasing the other's.
  auto other = WeightedSum::make(4, 2);
  other->initOptimizer(kAdam, false);
  kestrin::testing::expectInputGradientsAddUp(applied(op, {x}), applied(other, {x}));
}

TEST(WeightedSum, SamplesAccumulateIntoTheSharedGradientsWithoutLoss) {
  constexpr size_t kBatch = 256;
  auto op = withWeights(1, 2, {1, 1});
  auto y = applied(op, {denseInput(std::vector<std::vector<float>>(kBatch, {1, 2}))});
  for (size_t i = 0; i < kBatch; i++) {
    setGradients(y, {1, 1}, i);
  }
  parallel::forEach(kBatch, [&](size_t i) {
    y->forward(i, true);
    y->backpropagate(i);
  });
  // Each sample adds 1 * 1 and 2 * 1, which makes 256 and 512 over the batch. Whole numbers this
  // small are exact in a float, so the order in which threads add cannot matter, and a single lost
  // addition breaks the equality.
  EXPECT_EQ(*op->gradients()[0], (std::vector<float>{kBatch, 2 * kBatch}));

  // Adam's first step is as long as the learning rate, however large the summed gradient is: 1 +
  // 0.1 * 256 / (256 + 1e-7) is 1.1.
  op->updateParameters(0.1, 1);
  EXPECT_EQ(*op->gradients()[0], (std::vector<float>{0, 0}));
  EXPECT_FLOAT_EQ((*op->parameters()[0])[0], 1.1F);
}

TEST(WeightedSum, ZeroChunksGiveZerosAndNoGradients) {
  auto op = withWeights(0, 3, {});
  // An input of dimension 0 holds no tensor; the passes never read it.
  auto y = op->apply({Input::make(0)});
  y->allocate(1, true);
  setGradients(y, {1, 1, 1});
  forwardAll(y);
  y->backpropagate(0);
  // With no chunks the weights are empty, but the output still has 3 positions, each holding the
  // empty sum, 0.
  EXPECT_EQ(activationsOf(y), (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(op->gradients()[0]->empty());
}

TEST(WeightedSum, StartsWithSmallSeededWeightsAndNeedsItsOptimizer) {
  kestrin::set_seed(7);
  auto first = WeightedSum::make(2, 50);
  // The same seed makes the second op draw the same weights. The number in its name comes from a
  // counter that reseeding leaves alone, so no other op may be made between these two.
  kestrin::set_seed(7);
  auto second = WeightedSum::make(2, 50);
  EXPECT_EQ(*first->parameters()[0], *second->parameters()[0]);
  EXPECT_EQ(first->parameters()[0]->size(), 100u);
  for (float weight : *first->parameters()[0]) {
    EXPECT_LT(std::abs(weight), 0.06F);
  }
  EXPECT_TRUE(first->gradients()[0]->empty());
  uint32_t n = std::stoul(first->name().substr(std::string("weighted_sum_").size()));
  EXPECT_EQ(second->name(), "weighted_sum_" + std::to_string(n + 1));

  // Nothing has called initOptimizer on this op, so both the backward pass and the update must
  // refuse.
  auto y = applied(first, {denseInput({std::vector<float>(100)})});
  expectError<std::runtime_error>(
      [&] { y->backpropagate(0); },
      "WeightedSum op must have its optimizer initialized before training.");
  expectError<std::runtime_error>(
      [&] { first->updateParameters(0.1, 1); },
      "WeightedSum op must have its optimizer initialized before training.");
}

TEST(WeightedSum, InitOptimizerKeepsStateUnlessAskedToReplaceIt) {
  auto op = withWeights(1, 2, {1, 1});
  EXPECT_EQ(*op->gradients()[0], (std::vector<float>{0, 0}));
  *op->gradients()[0] = {1, -1};
  // From zero, Adam's momentum becomes (1 - 0.9) * gradient, about 0.1 and -0.1, which sets it
  // apart from fresh state.
  op->updateParameters(0.01, 1);
  std::vector<float> momentum = momentumOf(op);
  EXPECT_NE(momentum, (std::vector<float>{0, 0}));

  *op->gradients()[0] = {3, 3};
  // Without the replace flag the pending gradients {3, 3} are dropped but the momentum stays; with
  // it the momentum starts again from 0.
  op->initOptimizer(kAdam, false);
  EXPECT_EQ(*op->gradients()[0], (std::vector<float>{0, 0}));
  EXPECT_EQ(momentumOf(op), momentum);
  op->initOptimizer(kAdam, true);
  EXPECT_EQ(momentumOf(op), (std::vector<float>{0, 0}));
}

TEST(WeightedSum, RefusesInputsOfAnotherShape) {
  auto op = WeightedSum::make(2, 3);
  op->apply({Input::make(6)});
  EXPECT_EQ(op->dim(), 3u);
  EXPECT_EQ(op->nonzeros({}, true), 3u);
  expectError<std::invalid_argument>(
      [&] { op->apply({Input::make(7)}); },
      "Cannot apply WeightedSum expecting 2 chunks of size 3 to input with dim "
      "7.");
  expectError<std::invalid_argument>(
      [&] {
        op->apply({Input::make(6), Input::make(6)});
      },
      "Expected WeightedSum op to have one input.");

  // The dimension 1 * 4 fits, so apply accepts this input; its sparseness is refused only when
  // forward reads the tensor.
  auto y = applied(WeightedSum::make(1, 4), {sparseInput(4, {{0, 3}}, {{1, 2}})});
  expectError<std::invalid_argument>([&] { y->forward(0, true); },
                                     "WeightedSum expects a dense input.");
}

TEST(WeightedSum, ArchiveCarriesWeightsAndOptionallyTheOptimizer) {
  auto op = WeightedSum::make(2, 3);
  op->setName("mix");
  auto out = op->apply({denseInput({std::vector<float>(6)}, "a")});
  out->setName("b");
  EXPECT_EQ(summaryOf(out), "WeightedSum(mix): a -> b[n_chunks=2, chunk_size=3]");

  EXPECT_FALSE(op->toArchive(true)->contains("optimizer"));
  op->initOptimizer(kAdam, false);
  EXPECT_FALSE(op->toArchive(false)->contains("optimizer"));
  auto archive = op->toArchive(true);
  // These are the five entries set by hand further down, plus the optimizer.
  EXPECT_EQ(archive->map().size(), 6u);
  expectError<std::runtime_error>(
      [&] { Op::fromArchive(*archive); },
      "Cannot access the parameter in a ParameterReference before saving and "
      "loading.");

  auto read = std::dynamic_pointer_cast<WeightedSum>(Op::fromArchive(*throughBytes(archive)));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "mix");
  EXPECT_EQ(*read->parameters()[0], *op->parameters()[0]);
  EXPECT_TRUE(read->gradients()[0]->empty());
  EXPECT_TRUE(read->toArchive(true)->contains("optimizer"));

  // Declares 2 * 4 = 8 weights but carries the 6 of the 2 x 3 op.
  auto short_weights = ar::Map::make();
  short_weights->set("name", ar::str("mix"));
  short_weights->set("type", ar::str("weighted_sum"));
  short_weights->set("n_chunks", ar::u64(2));
  short_weights->set("chunk_size", ar::u64(4));
  short_weights->set("weights", archive->get("weights"));
  expectError<std::invalid_argument>(
      [&] { Op::fromArchive(*throughBytes(short_weights)); },
      "Expected WeightedSum with 2 chunks of size 4 to have 8 weights, but "
      "found 6.");
}

// The polymorphic framing of the first pointer in a stream, then the body.
std::string legacyBytes(uint64_t n_chunks, uint64_t chunk_size, const std::vector<float>& weights,
                        bool serialize_optimizer,
                        const std::optional<LegacyOptimizerState>& record) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    // In cereal, the top bit of an id says that the type name or object it numbers follows here
    // for the first time.
    archive(uint32_t{0x80000001}, std::string("kestrin::vorn::WeightedSum"), uint32_t{0x80000001},
            std::string("old"), n_chunks, chunk_size, weights, serialize_optimizer);
    // The flag and the optional record are separate, so a set flag can be followed by an empty
    // record, as the last refused case needs.
    if (serialize_optimizer) {
      archive(record);
    }
  }
  return stream.str();
}

TEST(WeightedSum, LegacyFormIsReadButNeverWritten) {
  auto plain = std::dynamic_pointer_cast<WeightedSum>(
      kestrin::testing::pointerFromBinaryBytes<Op>(legacyBytes(1, 2, {3, 4}, false, std::nullopt)));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->name(), "old");
  EXPECT_EQ(plain->dim(), 2u);
  EXPECT_EQ(*plain->parameters()[0], (std::vector<float>{3, 4}));
  EXPECT_FALSE(plain->toArchive(true)->contains("optimizer"));
  EXPECT_TRUE(plain->gradients()[0]->empty());

  LegacyOptimizerState record{{0.5, 0.25}, {}, {1, 2}};
  auto with_state = std::dynamic_pointer_cast<WeightedSum>(
      kestrin::testing::pointerFromBinaryBytes<Op>(legacyBytes(1, 2, {3, 4}, true, record)));
  EXPECT_EQ(momentumOf(with_state), (std::vector<float>{0.5, 0.25}));
  EXPECT_EQ(*with_state->gradients()[0], (std::vector<float>{0, 0}));

  struct Case {
    std::string bytes;
    std::string message;
  };
  // The two bounds of 2^32 have to be checked apart from the weight count: in both cases the
  // 64-bit product n_chunks * chunk_size equals the number of weights stored.
  const std::vector<Case> refused = {
      {legacyBytes(2, 2, {3, 4}, false, std::nullopt),
       "Expected WeightedSum with 2 chunks of size 2 to have 4 weights, but "
       "found 2."},
      {legacyBytes(1, 2, {3, 4}, true, LegacyOptimizerState{{1}, {}, {1}}),
       "Size of momentum doesn't match rows and cols."},
      // 2^62 + 1 chunks of 4 wrap around 64 bits to the 4 weights stored.
      {legacyBytes((uint64_t{1} << 62) + 1, 4, {1, 2, 3, 4}, false, std::nullopt),
       "Invalid parameter: n_chunks must be less than 2^32."},
      // No chunks at all, but an output dimension of 1 once cut to 32 bits.
      {legacyBytes(0, (uint64_t{1} << 32) + 1, {}, false, std::nullopt),
       "Invalid parameter: chunk_size must be less than 2^32."},
      {legacyBytes(1, 2, {3, 4}, true, std::nullopt),
       "Corrupt archive: a WeightedSum op marked as holding optimizer state "
       "holds none."},
  };
  for (const auto& c : refused) {
    // Any standard exception is accepted here, since only the message is compared.
    try {
      kestrin::testing::pointerFromBinaryBytes<Op>(c.bytes);
      ADD_FAILURE() << "nothing thrown; expected: " << c.message;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }

  expectError<std::runtime_error>(
      [&] { kestrin::testing::binaryBytes(OpPtr(plain)); },
      "This serialize method should only be used for loading old models, not "
      "saving new ones.");
}

}  // namespace
}  // namespace kestrin::vorn
