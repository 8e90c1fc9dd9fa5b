/*
 * Checks a neuron index that chooses output neurons from the buckets of a shared entity index
 * instead of from hashes of the input. Buckets that hold entities come first, and a consecutive
 * run, whose start is drawn from a generator seeded with the input's first activation, fills what
 * is left. The tests recompute that run themselves, so the seeding and the modulus here must match
 * the index exactly. Labels do not affect the choice. The last tests cover saving and one training
 * step of a layer that uses the index.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/mach/MachIndex.h"
#include "engine/NeuronIndexTesting.h"
#include "engine/layers/FullyConnectedLayer.h"
#include "engine/optimizers/SGDFactory.h"
#include "engine/sampling/MachNeuronIndex.h"
#include "engine/sampling/RandomSamplingConfig.h"

namespace kestrin::vorn {
namespace {

using dataset::mach::MachIndex;
using testing::labelVector;
using testing::queryIds;

constexpr uint32_t kBuckets = 50;

std::set<uint32_t> asSet(const std::vector<uint32_t>& ids) { return {ids.begin(), ids.end()}; }

// Buckets start, start + 1, ... for a first activation of `first`.
std::vector<uint32_t> runFrom(float first, uint32_t n) {
  // Seeds with the float's bit pattern, not its numeric value, so that 0.25 and 0 differ and
  // negative values work too. For n = 6 the start is at most 43 and the run ends by bucket 48, so
  // it needs no wrapping. n must be below 50, or the modulus would be zero or wrap.
  std::mt19937 generator(std::bit_cast<uint32_t>(first));
  uint32_t start = generator() % (kBuckets - n);
  std::vector<uint32_t> run(n);
  for (uint32_t i = 0; i < n; i++) {
    run[i] = start + i;
  }
  return run;
}

TEST(MachNeuronIndex, WithoutEntitiesARunFromTheFirstActivation) {
  MachNeuronIndex index(std::make_shared<MachIndex>(kBuckets, 2, 0));
  for (float first : {0.0F, 0.25F, -3.0F}) {
    VornVector input = VornVector::makeDenseVector({first, 1.0F});
    EXPECT_EQ(queryIds(index, input, 6), runFrom(first, 6)) << first;
  }
  // An input without entries is read as a first activation of 0.
  VornVector empty = VornVector::makeSparseVector({}, {});
  EXPECT_EQ(queryIds(index, empty, 6), runFrom(0.0F, 6));
}

TEST(MachNeuronIndex, NonEmptyBucketsComeFirstAndLabelsPlayNoPart) {
  auto mach = std::make_shared<MachIndex>(kBuckets, 2, 0);
  // The two entities share bucket 40, so their four entries make three non-empty buckets.
  mach->insert(1, {3, 40});
  mach->insert(2, {40, 17});
  MachNeuronIndex index(mach);
  // The first activation of a sparse input is its first stored value, 0.5, whatever index it
  // belongs to.
  VornVector input = VornVector::makeSparseVector({9}, {0.5F});
  VornVector labels = labelVector({5, 6});

  // As many non-empty buckets as positions: exactly those.
  EXPECT_EQ(asSet(queryIds(index, input, 3, &labels)), (std::set<uint32_t>{3, 17, 40}));

  // Fewer: the run tops them up, passing over buckets already chosen.
  std::vector<uint32_t> ids = queryIds(index, input, 8, &labels);
  EXPECT_EQ(ids, queryIds(index, input, 8));
  // The order among the non-empty buckets is left open, so the first three are compared as a set
  // and only the run after them in sequence.
  EXPECT_EQ(asSet(std::vector<uint32_t>(ids.begin(), ids.begin() + 3)),
            (std::set<uint32_t>{3, 17, 40}));
  std::vector<uint32_t> expected_run;
  std::mt19937 generator(std::bit_cast<uint32_t>(0.5F));
  // The modulus uses all 8 positions asked for, not the 5 still to fill. The start is thus at most
  // 41, and five picks with up to three buckets passed over end by 48, inside the range.
  for (uint32_t bucket = generator() % (kBuckets - 8); expected_run.size() < 5; bucket++) {
    if (bucket != 3 && bucket != 17 && bucket != 40) {
      expected_run.push_back(bucket);
    }
  }
  EXPECT_EQ(std::vector<uint32_t>(ids.begin() + 3, ids.end()), expected_run);

  // More non-empty buckets than positions: n of them.
  const std::set<uint32_t> nonempty = {3, 17, 40};
  std::set<uint32_t> two = asSet(queryIds(index, input, 2));
  EXPECT_EQ(two.size(), 2U);
  // Which two are chosen is not fixed, only that both are non-empty. The subset check needs sorted
  // ranges, which sets provide.
  EXPECT_TRUE(std::includes(nonempty.begin(), nonempty.end(), two.begin(), two.end()));
}

// The start is drawn modulo the buckets minus the neurons asked for, and 50 - 50 would make that
// modulus zero.
TEST(MachNeuronIndex, RefusesAsManyNeuronsAsBuckets) {
  MachNeuronIndex index(std::make_shared<MachIndex>(kBuckets, 2, 0));
  VornVector input = VornVector::makeDenseVector({1.0F});
  kestrin::testing::expectError<std::invalid_argument>(
      [&] { queryIds(index, input, kBuckets); },
      "The MACH neuron index cannot choose 50 active neurons among 50 buckets; it must be "
      "asked for fewer.");
  EXPECT_THROW(MachNeuronIndex(nullptr), std::invalid_argument);
}

TEST(MachNeuronIndex, SavedAsNoIndexAndLegacyForm) {
  auto mach = std::make_shared<MachIndex>(kBuckets, 2, 0);
  mach->insert(4, {8, 9});
  NeuronIndexPtr index = std::make_shared<MachNeuronIndex>(mach);
  // The archive tree does not carry this index: it reads back as null, so the entity buckets are
  // lost on that path. The binary form below does keep them.
  EXPECT_EQ(NeuronIndex::fromArchive(*index->toArchive()), nullptr);

  std::string bytes = kestrin::testing::binaryBytes(index);
  EXPECT_NE(bytes.find("kestrin::vorn::nn::MachNeuronIndex"), std::string::npos);
  auto loaded = std::dynamic_pointer_cast<MachNeuronIndex>(
      kestrin::testing::pointerFromBinaryBytes<NeuronIndex>(bytes));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->machIndex()->nonemptyBuckets(), mach->nonemptyBuckets());
  EXPECT_EQ(loaded->machIndex()->getHashes(4), (std::vector<uint32_t>{8, 9}));
}

// An output layer over the buckets computes, trains and updates exactly the
// buckets of the entities it holds.
TEST(MachNeuronIndex, OutputLayerSelectsAndTrainsTheEntitiesBuckets) {
  auto mach = std::make_shared<MachIndex>(kBuckets, 2, 0);
  mach->insert(1, {3, 40});
  mach->insert(2, {40, 17});
  FullyConnectedLayer layer(FullyConnectedLayerConfig(kBuckets, 0.1F, "softmax",
                                                      std::make_shared<RandomSamplingConfig>()),
                            4, false, true);
  // Replaces the index that came from the random sampling configuration, so the forward pass below
  // chooses from the entities' buckets.
  layer.setNeuronIndex(std::make_shared<MachNeuronIndex>(mach));
  layer.initOptimizer(std::make_shared<SGDFactory>(std::nullopt), false);
  // A copy, taken before the update so that each bucket's weights can be compared afterwards.
  std::vector<float> before = layer.weights();

  VornVector input = VornVector::makeDenseVector({0.5F, -1.0F, 2.0F, 1.0F});
  std::vector<uint32_t> ids(layer.sparseDim());
  std::vector<float> activations(ids.size());
  std::vector<float> gradients(ids.size());
  // The vector works on these three arrays directly, so they must outlive it; the forward pass
  // writes the chosen buckets into ids.
  VornVector output(ids.data(), activations.data(), gradients.data(), ids.size());
  VornVector labels = labelVector({7});
  layer.forward(input, output, &labels);
  // A sparsity of 0.1 over 50 buckets gives 5 positions: the three non-empty buckets and two from
  // the run.
  ASSERT_EQ(ids.size(), 5U);
  EXPECT_EQ(asSet(std::vector<uint32_t>(ids.begin(), ids.begin() + 3)),
            (std::set<uint32_t>{3, 17, 40}));
  EXPECT_FALSE(asSet(ids).contains(7));

  // Every chosen bucket gets a non-zero gradient and no input value is zero, so each of their
  // weight rows should move.
  std::fill(gradients.begin(), gradients.end(), 0.5F);
  layer.backpropagateInputLayer(input, output);
  layer.updateParameters(0.1F, 1);
  for (uint32_t bucket = 0; bucket < kBuckets; bucket++) {
    // Each bucket owns four consecutive weights, one per input, so bucket 3 covers positions 12 to
    // 15. The comparison works both ways: chosen rows must change and all others must stay exactly
    // equal.
    bool changed = !std::equal(before.begin() + bucket * 4, before.begin() + (bucket + 1) * 4,
                               layer.weights().begin() + bucket * 4);
    EXPECT_EQ(changed, asSet(ids).contains(bucket)) << bucket;
  }
}

}  // namespace
}  // namespace kestrin::vorn
