/*
 * Checks the categorical and binary cross entropy losses, which compare an output with labels
 * neuron by neuron, and the archive form that losses share. Single entries are compared with known
 * logarithms first, then whole vectors in their dense, sparse and empty forms. A numerical test
 * next recomputes the loss from shifted logits and compares its slope with the gradients the loss
 * wrote into its output. The remaining tests save losses by the names of their computations and
 * pin which error comes first when an archive cannot be read.
 */
#include "engine/loss/Loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ExpectError.h"
#include "engine/OneSampleComputations.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::denseLabels;
using testing::gradientsOf;
using testing::holding;
using testing::output;
using testing::sparseLabels;

// With a single neuron the sample's loss is just that entry's term. Being a template over the loss
// class, it gives plain function pointers that fit the table of cases below.
template <class Loss>
float entryLoss(float activation, float label) {
  return Loss::make(output(1, {}, {activation}), denseLabels({label}))->loss(0);
}

TEST(ComparativeLoss, EntryLossesClampTheActivation) {
  struct Case {
    float (*loss)(float, float);
    float activation;
    float label;
    float expected;
  };
  // Activations are kept about 1e-6 away from 0 and 1, so logarithms stay finite: -ln(1e-6) =
  // 13.8155. Near 1 the float spacing shows: 1 - 1e-6 rounds to 17 steps of 2^-24 below 1, which
  // is 1.0133e-6, and -ln of that is 13.8023.
  std::vector<Case> cases = {
      {entryLoss<CategoricalCrossEntropy>, 0.0, 1.0, 13.8155},
      {entryLoss<CategoricalCrossEntropy>, 0.5, 0.0, 0.0},
      {entryLoss<CategoricalCrossEntropy>, 0.25, 0.5, 0.5F * std::log(4.0F)},
      {entryLoss<BinaryCrossEntropy>, 1.0, 1.0, 1.0133e-6},
      {entryLoss<BinaryCrossEntropy>, 1.0, 0.0, 13.8023},
      {entryLoss<BinaryCrossEntropy>, 0.0, 0.0, 1.0133e-6},
      {entryLoss<BinaryCrossEntropy>, 0.5, 1.0, std::log(2.0F)},
  };
  for (const auto& c : cases) {
    // The relative part scales with the expected loss and the absolute part allows for the
    // expected 0. For 1.0133e-6 the two come to about 1.1e-9, still tight enough to tell it from
    // 1e-6.
    EXPECT_NEAR(c.loss(c.activation, c.label), c.expected, 1e-4 * c.expected + 1e-9)
        << c.activation << " against " << c.label;
  }
}

TEST(ComparativeLoss, SparseOutputGetsGradientsOnlyOnItsOwnNeurons) {
  auto out = output(10, {3}, {0.7});
  auto loss = CategoricalCrossEntropy::make(out, sparseLabels(10, {5}, {1.0}));
  loss->gradients(0, 4);
  // Neuron 3 has no label, so its gradient is (0 - 0.7) / 4 for a batch of 4. Neuron 5 is not in
  // the output and has nowhere to take a gradient, but its label still meets an activation of 0,
  // clamped, in the loss.
  EXPECT_EQ(gradientsOf(out), (std::vector<float>{-0.7F / 4}));
  EXPECT_NEAR(loss->loss(0), 13.8155, 1e-4);

  // In the sparse pairing, neurons in neither vector add nothing.
  auto binary = BinaryCrossEntropy::make(output(10, {1}, {0.5}), sparseLabels(10, {1}, {1.0}));
  // If the nine other neurons were counted, each would add about 1e-6, more in total than this
  // comparison allows.
  EXPECT_FLOAT_EQ(binary->loss(0), std::log(2.0F));
}

TEST(ComparativeLoss, DenseOutputPairsEveryNeuron) {
  std::vector<float> activations = {0.1, 0.2, 0.3, 0.4};
  auto out = output(4, {}, activations);
  // A repeated label id counts with its first value, as a lookup finds it.
  auto loss = CategoricalCrossEntropy::make(out, sparseLabels(4, {2, 2}, {1.0, 0.5}));
  // Neuron 2 gets (1 - 0.3) / 2, using the label 1.0 and neither 0.5 nor the sum 1.5; the others
  // have label 0 and get minus their activation over 2.
  loss->gradients(0, 2);
  EXPECT_EQ(gradientsOf(out),
            (std::vector<float>{-0.1F / 2, -0.2F / 2, (1 - 0.3F) / 2, -0.4F / 2}));
  EXPECT_FLOAT_EQ(loss->loss(0), -std::log(0.3F));

  auto dense = output(4, {}, activations);
  CategoricalCrossEntropy::make(dense, denseLabels({0, 0, 0, 1}))->gradients(0, 1);
  EXPECT_EQ(gradientsOf(dense), (std::vector<float>{-0.1F, -0.2F, -0.3F, 1 - 0.4F}));

  // Every neuron of the dimension adds to a binary loss, labelled or not.
  auto zeros = BinaryCrossEntropy::make(output(3, {}, {0, 0, 0}), denseLabels({0, 0, 0}));
  // Three zero activations against zero labels each cost the clamped 1.0133e-6, where a sparse
  // pairing would skip neurons that neither side holds.
  EXPECT_NEAR(zeros->loss(0), 3 * 1.0133e-6, 1e-9);
}

TEST(ComparativeLoss, EmptyOutputOnlyCountsTheLabels) {
  // One sample of length 0 in a dimension of 6. The gradients call has no entry to write to, and
  // both labels meet the clamped 0, so the loss is 0.5 x 13.8155 twice.
  auto empty = holding(Tensor::ragged({}, {}, {0}, 6));
  auto loss = CategoricalCrossEntropy::make(empty, sparseLabels(6, {1, 4}, {0.5, 0.5}));
  loss->gradients(0, 1);
  EXPECT_NEAR(loss->loss(0), 13.8155, 1e-4);
}

TEST(ComparativeLoss, RefusesDifferentDimensions) {
  expectError<std::invalid_argument>(
      [] { CategoricalCrossEntropy::make(Input::make(10), Input::make(12)); },
      "Cannot have comparative loss between output of dimension 10 and labels "
      "of dimension 12.");
}

// Softmax divides by the shared total, so changing one logit changes each activation, while a
// sigmoid depends on its own logit alone. The arithmetic is in double and is narrowed to float
// only when stored.
std::vector<float> activate(const std::vector<double>& logits, bool softmax) {
  double total = 0;
  for (double logit : logits) {
    total += std::exp(logit);
  }
  std::vector<float> activations;
  for (double logit : logits) {
    activations.push_back(softmax ? std::exp(logit) / total : 1.0 / (1.0 + std::exp(-logit)));
  }
  return activations;
}

// The output is built anew from the logits on each call, so a shifted logit reaches the loss
// through the activation function and earlier gradients are not carried over.
LossPtr lossOver(bool softmax, const std::vector<double>& logits, const ComputationPtr& labels) {
  auto out = output(logits.size(), {}, activate(logits, softmax));
  if (softmax) {
    return CategoricalCrossEntropy::make(out, labels);
  }
  return BinaryCrossEntropy::make(out, labels);
}

// The gradients are the descent direction with respect to the value before
// the softmax (categorical) or sigmoid (binary), divided by the batch size.
TEST(ComparativeLoss, GradientsMatchFiniteDifferences) {
  // The seed is fixed and the engine's sequence is set by the standard. Scaling its 32 bits by
  // 2^-32 gives values in [0, 1) that do not depend on a library's own distribution.
  std::mt19937 engine(17);
  auto uniform = [&] { return std::ldexp(static_cast<double>(engine()), -32); };
  constexpr uint32_t kDim = 8;
  constexpr uint32_t kBatch = 4;
  constexpr double kStep = 1e-2;
  for (bool softmax : {true, false}) {
    for (int trial = 0; trial < 5; trial++) {
      std::vector<double> logits(kDim);
      std::vector<float> label_values(kDim);
      float label_total = 0;
      for (uint32_t i = 0; i < kDim; i++) {
        // Logits in [-2, 2) keep the activations well away from the clamp, where the loss would go
        // flat and the slope would no longer match the gradient.
        logits[i] = 4 * uniform() - 2;
        label_values[i] = uniform() < 0.5 ? 0.0F : static_cast<float>(uniform());
        label_total += label_values[i];
      }
      // The softmax slope is p_i times the sum of the labels, minus y_i. It equals p_i - y_i, the
      // negated gradient, only when the labels sum to 1; the sigmoid case needs no such scaling.
      if (softmax) {
        for (float& value : label_values) {
          value /= label_total;
        }
      }
      auto labels = denseLabels(label_values);

      LossPtr loss = lossOver(softmax, logits, labels);
      loss->gradients(0, kBatch);
      std::vector<float> gradients = gradientsOf(loss->outputsUsed()[0]);
      for (uint32_t i = 0; i < kDim; i++) {
        std::vector<double> up = logits;
        std::vector<double> down = logits;
        up[i] += kStep;
        down[i] -= kStep;
        // The central difference cancels the first-order error of the step, leaving one in the
        // order of its square, 1e-4.
        double slope =
            (lossOver(softmax, up, labels)->loss(0) - lossOver(softmax, down, labels)->loss(0)) /
            (2 * kStep);
        // The gradients were divided by the batch size while loss(0) was not, so they are
        // multiplied back, and the sign turns because they point downhill.
        EXPECT_NEAR(gradients[i] * kBatch, -slope, 2e-3)
            << (softmax ? "categorical" : "binary") << " neuron " << i;
      }
    }
  }
}

TEST(Loss, RoundTripsThroughItsArchive) {
  auto out = Input::make(5);
  auto labels = Input::make(5);
  out->setName("tensor_2");
  labels->setName("tensor_3");
  ComputationsByName computations = {{"tensor_2", out}, {"tensor_3", labels}};

  LossPtr categorical = CategoricalCrossEntropy::make(out, labels);
  LossPtr binary = BinaryCrossEntropy::make(out, labels);
  auto archive = categorical->toArchive();
  EXPECT_EQ(archive->map().size(), 3u);
  EXPECT_EQ(archive->getAs<std::string>("type"), "categorical_cross_entropy");
  EXPECT_EQ(archive->getAs<std::string>("output"), "tensor_2");
  EXPECT_EQ(archive->getAs<std::string>("labels"), "tensor_3");

  // The base class picks the derived loss from the type word and resolves the two names through
  // the map, so the results hold the caller's own computations.
  auto read = Loss::fromArchive(*archive, computations);
  ASSERT_NE(std::dynamic_pointer_cast<CategoricalCrossEntropy>(read), nullptr);
  EXPECT_EQ(read->outputsUsed(), ComputationList{out});
  EXPECT_EQ(read->labels(), ComputationList{labels});
  auto read_binary = Loss::fromArchive(*binary->toArchive(), computations);
  EXPECT_NE(std::dynamic_pointer_cast<BinaryCrossEntropy>(read_binary), nullptr);

  // Reading through a particular class does not convert: the stored type must be that class's own.
  expectError<std::invalid_argument>(
      [&] { CategoricalCrossEntropy::fromArchive(*binary->toArchive(), computations); },
      "Expected loss type 'categorical_cross_entropy' but received type "
      "'binary_cross_entropy'.");
  expectError<std::out_of_range>(
      [&] {
        Loss::fromArchive(*archive, {{"tensor_2", out}});
      },
      "unordered_map::at: key not found");
  // An archive can only refer to a computation by name, so saving a loss over unnamed ones fails.
  expectError<std::runtime_error>(
      [] { CategoricalCrossEntropy::make(Input::make(2), Input::make(2))->toArchive(); },
      "Attempted to access name of unnamed computation.");
}

TEST(Loss, FromArchiveReportsTheOutputBeforeTheLabels) {
  auto out = Input::make(5);
  out->setName("tensor_2");
  struct Case {
    std::optional<std::string> output;
    std::optional<std::string> labels;
    std::string message;
  };
  // The third case settles the order: an output name that cannot be resolved is reported even
  // though the labels key is missing too, so the output is looked up in full before the labels are
  // touched.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Map contains no value for key 'output'."},
      {std::nullopt, "tensor_9", "Map contains no value for key 'output'."},
      {"tensor_9", std::nullopt, "unordered_map::at: key not found"}};
  for (const auto& test : cases) {
    auto map = ar::Map::make();
    map->set("type", ar::str("categorical_cross_entropy"));
    using Entry = std::pair<std::string, std::optional<std::string>>;
    for (const auto& [key, name] :
         std::vector<Entry>{{"output", test.output}, {"labels", test.labels}}) {
      // A missing optional leaves the key out of the map altogether, which differs from storing a
      // name that nothing matches.
      if (name) {
        map->set(key, ar::str(*name));
      }
    }
    expectError<std::out_of_range>(
        [&] {
          Loss::fromArchive(*map, {{"tensor_2", out}});
        },
        test.message);
  }
}

TEST(Loss, FromArchiveMatchesTypeWordsExactly) {
  // A word close to another archive key, a changed capital and a trailing space are all refused,
  // so type words are neither trimmed nor case-folded. The map holds no other keys, which means
  // the type is judged before they are read.
  for (std::string type :
       {"external_gradients", "Categorical_cross_entropy", "binary_cross_entropy "}) {
    auto map = ar::Map::make();
    map->set("type", ar::str(type));
    expectError<std::invalid_argument>([&] { Loss::fromArchive(*map, {}); },
                                       "Invalid loss type '" + type + "'.");
  }
}

}  // namespace
}  // namespace kestrin::vorn
