/*
 * Checks that a sampler fills its output with the labels first and then a contiguous, wrapping run
 * of its shuffled neuron list. Expected results are cut from the sampler's own list by run(), so
 * they hold for whatever shuffle it drew. The first activation's bits decide where the run starts.
 * The last test sends a sampler through both stored forms and compares queries, which also shows
 * that the shuffle survives.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <sstream>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "engine/NeuronIndexTesting.h"
#include "engine/sampling/NeuronOrder.h"
#include "engine/sampling/RandomSampler.h"

namespace kestrin::vorn {
namespace {

using testing::labelVector;
using testing::queryIds;

// The run of `count` shuffled neurons from `start`, wrapping once.
std::vector<uint32_t> run(const RandomSampler& sampler, size_t start, size_t count) {
  const auto& neurons = sampler.randNeurons();
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < count; i++) {
    // From start 8, a count of 4 over 10 neurons reads positions 8, 9, 0 and 1. With an empty list
    // the count must be 0, or the modulo would divide by zero.
    ids.push_back(neurons[(start + i) % neurons.size()]);
  }
  return ids;
}

std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RandomSampler, LabelsThenARunFromTheFirstActivation) {
  RandomSampler sampler(10);
  VornVector input = VornVector::makeDenseVector({2.5F, 1.0F});
  size_t start = mixStart(std::bit_cast<uint32_t>(2.5F)) % 10;

  VornVector labels = labelVector({7, 1});
  // Two labels take two of the 5 places, which leaves 3 for the run.
  EXPECT_EQ(queryIds(sampler, input, 5, &labels), concat({7, 1}, run(sampler, start, 3)));

  // 1.0 and 0.0 both start at the first shuffled neuron of a list of 10; a
  // sparse input is read the same way.
  VornVector one = VornVector::makeSparseVector({4}, {1.0F});
  // The activation 1.0 sets the start here; the index 4 has no part in it.
  EXPECT_EQ(queryIds(sampler, one, 4), run(sampler, 0, 4));
  VornVector zero = VornVector::makeDenseVector({0.0F});
  EXPECT_EQ(queryIds(sampler, zero, 4), run(sampler, 0, 4));

  // A full output is a rotation of the list; labels displace its tail and
  // may occur twice.
  EXPECT_EQ(queryIds(sampler, input, 10), run(sampler, start, 10));
  VornVector inside = labelVector({sampler.randNeurons()[start]});
  // The label is also the run's first neuron. It is not deduplicated, so one label and 9 run
  // entries make up the 10.
  EXPECT_EQ(queryIds(sampler, input, 10, &inside),
            concat({sampler.randNeurons()[start]}, run(sampler, start, 9)));

  VornVector many = labelVector({1, 2, 3, 4});
  EXPECT_EQ(queryIds(sampler, input, 3, &many), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(RandomSampler, InputsAndLabelsWithoutEntries) {
  RandomSampler sampler(10);
  VornVector empty = VornVector::makeSparseVector({}, {});
  VornVector dense_labels = VornVector::makeDenseVector({1.0F, 1.0F});
  // Dense labels name no ids and take no places, and an input without activations starts the run
  // at 0.
  EXPECT_EQ(queryIds(sampler, empty, 3, &dense_labels), run(sampler, 0, 3));
  EXPECT_TRUE(queryIds(RandomSampler(0), empty, 0).empty());
}

TEST(RandomSampler, ArchiveAndLegacyForms) {
  auto sampler = std::make_shared<RandomSampler>(30);
  VornVector input = VornVector::makeDenseVector({0.75F});

  std::stringstream stream;
  ar::serialize(sampler->toArchive(), stream);
  auto tree = ar::deserialize(stream);
  EXPECT_EQ(tree->getAs<std::string>("type"), "random_sampler");
  auto from_tree = NeuronIndex::fromArchive(*tree);
  ASSERT_NE(std::dynamic_pointer_cast<RandomSampler>(from_tree), nullptr);
  EXPECT_EQ(queryIds(*from_tree, input, 12), queryIds(*sampler, input, 12));

  // Writing through the base pointer puts the class name into the bytes, and loading needs it to
  // rebuild the right type.
  NeuronIndexPtr as_index = sampler;
  std::string bytes = kestrin::testing::binaryBytes(as_index);
  EXPECT_NE(bytes.find("kestrin::vorn::nn::RandomSampler"), std::string::npos);
  auto legacy = kestrin::testing::pointerFromBinaryBytes<NeuronIndex>(bytes);
  EXPECT_EQ(queryIds(*legacy, input, 12), queryIds(*sampler, input, 12));

  auto corrupt = ar::Map::make();
  corrupt->set("type", ar::str("random_sampler"));
  // Ids 1 and 2 are not an ordering of the two neurons 0 and 1, so loading must throw.
  corrupt->set("rand_neurons", ar::vecU32({1, 2}));
  EXPECT_THROW(NeuronIndex::fromArchive(*corrupt), std::runtime_error);
}

}  // namespace
}  // namespace kestrin::vorn
