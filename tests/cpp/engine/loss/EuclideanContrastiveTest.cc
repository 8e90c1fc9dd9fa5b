/*
 * Checks a contrastive loss over two outputs and one similarity label against values worked out by
 * hand. The tests build one-sample outputs, make the loss over them, ask it for sample 0's value
 * or gradients, and then read the gradients from the output objects themselves, since that is
 * where the loss writes them. Dense, sparse and mixed outputs go through the same steps. The last
 * tests cover the arguments the loss refuses and the two ways it is saved, by names in an archive
 * and as a whole graph in cereal's binary form.
 */
#include "archive/BinaryArchives.h"

#include "engine/loss/EuclideanContrastive.h"

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "common/ExpectError.h"
#include "engine/OneSampleComputations.h"
#include "engine/ops/Input.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::denseLabels;
using testing::gradientsOf;
using testing::output;

// The outputs are kept beside the loss because its gradients land in them and are read back from
// there.
struct Pair {
  ComputationPtr first;
  ComputationPtr second;
  std::shared_ptr<EuclideanContrastive> loss;
};

// An empty id list makes an output dense, and its dimension is the length of the values, so a and
// b must be equally long for the loss to accept them.
Pair densePair(const std::vector<float>& a, const std::vector<float>& b, float label,
               float margin = 1.0F) {
  auto first = output(a.size(), {}, a);
  auto second = output(b.size(), {}, b);
  return {first, second, EuclideanContrastive::make(first, second, denseLabels({label}), margin)};
}

TEST(EuclideanContrastive, PullsSimilarAndPushesDissimilarPairs) {
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    float label;
    float margin;
    float loss;
    // Of the first output's first neuron, for a batch of 2; the second
    // output's moves the other way.
    float gradient;
  };
  for (const Case& c : std::vector<Case>{
           // d = 1: loss 0.5 d^2, k = 1 / B.
           {{1, 0}, {0, 0}, 1, 1, 0.5F, -0.5F},
           // d = 0.5 < m = 1: loss (m - d)^2, k = -(m - d) / (d B).
           {{0.5F, 0}, {0, 0}, 0, 1, 0.25F, 0.25F},
           // Far enough apart: nothing.
           {{2, 0}, {0, 0}, 0, 1, 0, 0},
           // Identical: no loss and no direction, whatever the label.
           {{3, 4}, {3, 4}, 0, 1, 0, 0},
       }) {
    Pair p = densePair(c.a, c.b, c.label, c.margin);
    EXPECT_FLOAT_EQ(p.loss->loss(0), c.loss) << c.a[0] << " " << c.label;
    // The 2 is the batch size B. With d = 0.5 and m = 1, k = -0.5 / (0.5 x 2) = -0.5, and the
    // first output gets -k (a - b) = 0.5 x 0.5 = 0.25. With d = 1 and label 1, k = 0.5 gives -0.5.
    p.loss->gradients(0, 2);
    EXPECT_FLOAT_EQ(gradientsOf(p.first)[0], c.gradient);
    EXPECT_FLOAT_EQ(gradientsOf(p.second)[0], -c.gradient);
    // Both vectors hold the same second value in each case, so the difference there is exactly 0.
    EXPECT_EQ(gradientsOf(p.first)[1], 0.0F);
  }

  // Gradients add to what the outputs hold.
  Pair p = densePair({1, 0}, {0, 0}, 1);
  // Each call adds -0.5, so two calls leave -1; a loss that overwrote the gradients would leave
  // -0.5.
  p.loss->gradients(0, 2);
  p.loss->gradients(0, 2);
  EXPECT_FLOAT_EQ(gradientsOf(p.first)[0], -1.0F);
}

TEST(EuclideanContrastive, PairsSparseOutputsByNeuron) {
  auto first = output(10, {4}, {1.0F});
  auto second = output(10, {7}, {1.0F});
  auto loss = EuclideanContrastive::make(first, second, denseLabels({1}), 1.0F);
  // A neuron absent from one side counts as 0 there: (1 - 0)^2 for neuron 4 plus (0 - 1)^2 for
  // neuron 7 is 2, and half of that is the loss.
  EXPECT_FLOAT_EQ(loss->euclideanDistanceSquared(0), 2.0F);
  EXPECT_FLOAT_EQ(loss->loss(0), 1.0F);
  loss->gradients(0, 1);
  // k = 1: neuron 4 pulls the first output to 0, neuron 7 the second.
  EXPECT_EQ(gradientsOf(first), (std::vector<float>{-1.0F}));
  EXPECT_EQ(gradientsOf(second), (std::vector<float>{-1.0F}));

  // A sparse side against a dense one pairs every neuron of the dimension.
  auto sparse = output(3, {2}, {1.0F});
  auto dense = output(3, {}, {0, 0, 3});
  auto mixed = EuclideanContrastive::make(sparse, dense, denseLabels({1}), 1.0F);
  // Only neuron 2 differs, 1 against 3, so the squared distance is 4. The sparse side's single
  // entry gets 3 - 1 = 2 and the dense side's third gets -2.
  EXPECT_FLOAT_EQ(mixed->euclideanDistanceSquared(0), 4.0F);
  mixed->gradients(0, 1);
  EXPECT_EQ(gradientsOf(sparse), (std::vector<float>{2.0F}));
  EXPECT_EQ(gradientsOf(dense), (std::vector<float>{0, 0, -2.0F}));
}

TEST(EuclideanContrastive, RefusesBadMarginsAndShapes) {
  for (float margin : {0.0F, -1.0F}) {
    expectError<std::invalid_argument>(
        [&] { densePair({1}, {0}, 1, margin); },
        "The cutoff margin for the distance between dissimilar points must be "
        "greater than 0.");
  }
  // Ordered comparisons with NaN are false, and construction accepts a NaN margin although it is
  // not greater than 0.
  EXPECT_NO_THROW(densePair({1}, {0}, 1, std::numeric_limits<float>::quiet_NaN()));
  expectError<std::invalid_argument>(
      [] {
        // The outputs agree in dimension here, so only the label check can fail; the next case
        // keeps a valid label and varies the outputs instead.
        EuclideanContrastive::make(output(2, {}, {0, 0}), output(2, {}, {0, 0}),
                                   denseLabels({1, 0}), 1.0F);
      },
      "The dimension of the labels for contrastive loss must equal 1, but found "
      "labels with dimension 2");
  expectError<std::invalid_argument>(
      [] {
        EuclideanContrastive::make(output(2, {}, {0, 0}), output(3, {}, {0, 0, 0}),
                                   denseLabels({1}), 1.0F);
      },
      "The dimension of the both outputs for contrastive loss must be the same, "
      "but found output 1 with dimension 2 and output 2 with dimension 3");
}

TEST(EuclideanContrastive, RoundTripsThroughItsArchiveAndLegacyForm) {
  auto first = Input::make(4);
  auto second = Input::make(4);
  auto labels = Input::make(1);
  first->setName("a");
  second->setName("b");
  labels->setName("y");
  // The margin is compared for exact equality after both round trips, so neither form may lose a
  // bit of the float.
  const float margin = 0.1F + 0.2F;
  LossPtr loss = EuclideanContrastive::make(first, second, labels, margin);
  auto archive = loss->toArchive();
  EXPECT_EQ(archive->map().size(), 5u);
  EXPECT_EQ(archive->getAs<std::string>("type"), "euclidean_contrastive");

  std::stringstream stream;
  ar::serialize(archive, stream);
  // The archive refers to computations by name, so the caller supplies the map that turns the
  // names set above back into objects.
  auto read =
      Loss::fromArchive(*ar::deserialize(stream), {{"a", first}, {"b", second}, {"y", labels}});
  auto contrastive = std::dynamic_pointer_cast<EuclideanContrastive>(read);
  ASSERT_NE(contrastive, nullptr);
  EXPECT_EQ(read->outputsUsed(), (ComputationList{first, second}));
  EXPECT_EQ(read->labels(), ComputationList{labels});
  EXPECT_EQ(contrastive->toArchive()->getAs<float>("cutoff"), margin);

  std::stringstream legacy;
  {
    // The archive is destroyed before the bytes are read, since a cereal archive is only sure to
    // have written everything by then.
    ar::BinaryOutputArchive out(legacy);
    out(loss);
  }
  // Saving through the base pointer makes cereal write the registered type name, which it needs on
  // loading to choose the derived class. A changed name would leave bytes saved earlier
  // unreadable.
  EXPECT_NE(legacy.str().find("kestrin::vorn::nn::loss::EuclideanContrastive"), std::string::npos);
  std::string bytes = legacy.str();
  LossPtr loaded;
  {
    std::istringstream in(bytes);
    ar::BinaryInputArchive archive_in(in);
    archive_in(loaded);
  }
  ASSERT_NE(loaded, nullptr);
  // No map is passed on this path: the computations are rebuilt from the bytes, so they are new
  // objects and are compared by name.
  EXPECT_EQ(loaded->outputsUsed().at(1)->name(), "b");
  EXPECT_EQ(loaded->labels().at(0)->name(), "y");
  EXPECT_EQ(loaded->toArchive()->getAs<float>("cutoff"), margin);
  // Each proper prefix is tried, from no bytes to one short of the whole, and must throw instead
  // of giving a partly loaded loss.
  for (size_t size = 0; size < bytes.size(); size++) {
    std::istringstream in(bytes.substr(0, size));
    ar::BinaryInputArchive archive_in(in);
    LossPtr truncated;
    EXPECT_ANY_THROW(archive_in(truncated)) << size;
  }
}

}  // namespace
}  // namespace kestrin::vorn
