/*
 * Checks the classification head that is taken from a trained-style model of one embedding and one
 * sigmoid output. The main test runs the same random rows through the model's dense forward pass
 * and through the head, and compares every score. The other tests cover what is turned down: input
 * ids past the embedding, models of another shape, and layers that do not fit together. A model of
 * the wrong shape yields an empty result from fromModel, whereas mismatched layers given to the
 * constructor throw.
 */
#include "automl/pax/ClassificationHead.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "automl/pax/ModelConstruction.h"
#include "common/ExpectError.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"
#include "utils/random/Random.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;

// The value appears as text in the expected message about input id 60, so the two must change
// together.
constexpr uint32_t kInputDim = 60;
constexpr uint32_t kEmbeddingDim = 24;
constexpr uint32_t kOutputDim = 300;

vorn::ModelPtr machShapedModel(bool sigmoid = true, bool normalize = false) {
  return utils::defaultModel(kInputDim, kEmbeddingDim, kOutputDim, sigmoid, /* use_tanh= */ true,
                             /* hidden_bias= */ true, /* output_bias= */ true,
                             /* extra_label= */ true, normalize);
}

// Rows of a few random ids with random values, some ids repeated.
vorn::TensorList randomRows(size_t num_rows, uint32_t seed) {
  // The generator is seeded by the caller, so one seed gives the same rows on every run.
  std::mt19937 generator(seed);
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<size_t> lens;
  for (size_t row = 0; row < num_rows; row++) {
    // A length of 0 is possible, so empty rows are among the inputs too.
    lens.push_back(random::uniformInt<size_t>(generator, 0, 6));
    for (size_t i = 0; i < lens.back(); i++) {
      ids.push_back(random::uniformInt<uint32_t>(generator, 0, kInputDim - 1));
      values.push_back(random::uniformReal<float>(generator, -2.0F, 2.0F));
    }
  }
  // The ids and values lie flat, and lens cuts them into rows: lens {2, 0, 3} gives row 0 the
  // first two entries, row 1 none and row 2 the next three.
  return {vorn::Tensor::ragged(std::move(ids), std::move(values), lens, kInputDim)};
}

TEST(ClassificationHead, ScoresAsTheModelsDenseForwardPass) {
  auto model = machShapedModel();
  // Biases away from 0, so that a missing addition shows.
  auto output = std::dynamic_pointer_cast<vorn::FullyConnected>(model->opExecutionOrder().back());
  std::vector<float> biases(kOutputDim);
  for (uint32_t j = 0; j < kOutputDim; j++) {
    // The biases run from -0.08 to 0.08 and repeat every 17 neurons; neuron 20 gets 0.01 * 3 -
    // 0.08 = -0.05.
    biases[j] = 0.01F * static_cast<float>(j % 17) - 0.08F;
  }
  // Set before the head is made, so the comparison holds whether the head copies the weights or
  // shares them.
  output->setBiases(biases.data());

  auto head = ClassificationHead::fromModel(model);
  ASSERT_TRUE(head);
  for (size_t num_rows : {1, 2, 37}) {
    auto inputs = randomRows(num_rows, static_cast<uint32_t>(num_rows));
    // Sparsity is off so that the model computes every output neuron, which the comparison by
    // index needs.
    vorn::TensorPtr expected = model->forward(inputs, /* use_sparsity= */ false).at(0);
    vorn::TensorPtr scores = head->forward(inputs);
    ASSERT_EQ(scores->batchSize(), num_rows);
    ASSERT_EQ(scores->dim(), kOutputDim);
    for (size_t row = 0; row < num_rows; row++) {
      const VornVector& got = scores->getVector(row);
      const VornVector& want = expected->getVector(row);
      ASSERT_TRUE(got.isDense());
      ASSERT_EQ(got.len, kOutputDim);
      for (uint32_t j = 0; j < kOutputDim; j++) {
        // The tolerance is absolute and allows for rounding when the sums are taken in another
        // order.
        ASSERT_NEAR(got.activations[j], want.activations[j], 1e-5) << row << " " << j;
      }
    }
  }

  // A batch without rows is valid input: the result has no rows but keeps the full output width.
  vorn::TensorPtr none = head->forward(randomRows(0, 1));
  EXPECT_EQ(none->batchSize(), 0U);
  EXPECT_EQ(none->dim(), kOutputDim);
}

TEST(ClassificationHead, RefusesInputIdsBeyondTheEmbedding) {
  auto head = ClassificationHead::fromModel(machShapedModel());
  ASSERT_TRUE(head);
  // The tensor is declared one wider than the embedding, so id 60 is legal for the tensor and only
  // the embedding, whose last id is 59, can refuse it.
  auto rows = vorn::Tensor::sparse(3, kInputDim + 1, 1);
  rows->getVector(2).active_neurons[0] = kInputDim;
  expectError<std::invalid_argument>([&] { head->forward({rows}); },
                                     "Embedding received input id 60 for input with dimension 60.");
}

// Both outputs have the sigmoid form a head accepts and share one embedding, so only their number
// sets this model apart.
vorn::ModelPtr twoOutputModel() {
  auto input = vorn::Input::make(kInputDim);
  auto hidden = vorn::Embedding::make(kEmbeddingDim, kInputDim, "tanh", true)->apply(input);
  vorn::ComputationList outputs;
  std::vector<vorn::LossPtr> losses;
  for (int i = 0; i < 2; i++) {
    outputs.push_back(vorn::FullyConnected::make(kOutputDim, kEmbeddingDim, 1.0F, "sigmoid",
                                                 nullptr, true, 4, 100)
                          ->apply(hidden));
    losses.push_back(vorn::BinaryCrossEntropy::make(outputs.back(), vorn::Input::make(kOutputDim)));
  }
  return vorn::Model::make({input}, outputs, losses, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

TEST(ClassificationHead, OnlyTheEmbeddingAndSigmoidOutputShapeGetsAHead) {
  struct Case {
    const char* shape;
    vorn::ModelPtr model;
  };
  // Every case departs from the accepted shape in one respect, so a failure printed with its shape
  // name points to the check concerned.
  for (const Case& c : std::vector<Case>{
           {"softmax output", machShapedModel(/* sigmoid= */ false)},
           {"normalised embedding", machShapedModel(true, /* normalize= */ true)},
           {"second output", twoOutputModel()},
       }) {
    EXPECT_FALSE(ClassificationHead::fromModel(c.model)) << c.shape;
  }
}

TEST(ClassificationHead, RefusesMismatchedLayers) {
  // An embedding width of 512 is the size the layers below must match or miss.
  auto embedding = vorn::Embedding::make(512, kInputDim, "relu", true);
  auto layer = [](uint32_t input_dim, const char* activation) {
    return vorn::FullyConnected::make(10, input_dim, 1.0F, activation, nullptr, true, 4, 100);
  };
  expectError<std::invalid_argument>(
      [&] {
        ClassificationHead{embedding, layer(256, "sigmoid")};
      },
      "Embedding dim must match input dim to classification head.");
  expectError<std::invalid_argument>(
      [&] {
        // The dimensions agree here, so the activation is the only ground for refusal.
        ClassificationHead{embedding, layer(512, "relu")};
      },
      "Unsupported output activation function.");
  // The accepted pair shows that the refusals above come from the mismatch and not from the
  // embedding. The extra parentheses keep the commas inside the braces from splitting the macro
  // argument.
  EXPECT_NO_THROW((ClassificationHead{embedding, layer(512, "sigmoid")}));
}

}  // namespace
}  // namespace kestrin::automl::pax
