#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/ExpectError.h"
#include "engine/NeuronIndexTesting.h"
#include "engine/layers/FullyConnectedLayer.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/SGDFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/LshIndex.h"
#include "engine/sampling/RandomSampler.h"
#include "engine/sampling/RandomSamplingConfig.h"
#include "hashing/DWTAHashFunction.h"
#include "utils/ParallelLoop.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::FixedIndex;

// Starts with the closing quote of the name, so a case builds the whole message by prepending a
// quote and the refused name, as in 'average followed by this text.
const std::string kActivationMessage =
    "' is not a valid activation function. Supported activation functions: 'relu', 'softmax', "
    "'sigmoid', 'linear', and 'tanh'.";

TEST(FullyConnectedLayerConfig, ParsesActivationsInAnyCase) {
  const std::vector<std::pair<std::string, ActivationFunction>> names = {
      {"relu", ActivationFunction::ReLU},       {"ReLU", ActivationFunction::ReLU},
      {"SOFTMAX", ActivationFunction::Softmax}, {"linear", ActivationFunction::Linear},
      {"Tanh", ActivationFunction::Tanh},       {"sigmoid", ActivationFunction::Sigmoid},
  };
  for (const auto& [name, activation] : names) {
    // A null sampling config is accepted here because sparsity is 1.0; below that the constructor
    // refuses it, as the next test shows.
    EXPECT_EQ(FullyConnectedLayerConfig(10, 1.0F, name, nullptr).activation(), activation) << name;
  }
}

// Each case breaks a setting and names the message that must win. The trailing space in the first
// one shows that names are matched without trimming, although letter case is ignored.
TEST(FullyConnectedLayerConfig, RefusesBadSettings) {
  struct Case {
    std::string activation;
    float sparsity;
    // The out-of-range cases set this to true, so a missing sampling config cannot be the reason
    // they are refused. NaN belongs with them because it compares false with both ends of the
    // range.
    bool with_sampling;
    std::string message;
  };
  const std::string range = "Layer sparsity must be in the range (0.0, 1.0].";
  const std::vector<Case> cases = {
      {"relu ", 1.0F, false, "'relu " + kActivationMessage},
      {"average", 0.5F, true, "'average" + kActivationMessage},
      // The name is checked first.
      {"average", 2.0F, true, "'average" + kActivationMessage},
      {"relu", 0.5F, false, "SamplingConfig cannot be provided as null if sparsity < 1.0."},
      {"relu", 0.0F, true, range},
      {"relu", 1.5F, true, range},
      {"relu", std::nanf(""), true, range},
  };
  for (const Case& c : cases) {
    SamplingConfigPtr sampling =
        c.with_sampling ? std::make_shared<RandomSamplingConfig>() : nullptr;
    expectError<std::invalid_argument>(
        [&] { FullyConnectedLayerConfig(10, c.sparsity, c.activation, sampling); }, c.message);
  }
  // The accepted counterpart of the null refusal: at sparsity 1.0 no config is needed, and none is
  // made up in its place.
  EXPECT_EQ(FullyConnectedLayerConfig(10, 1.0F, "relu", nullptr).samplingConfig(), nullptr);
}

// Builds a layer with random initial parameters. Tests that need known values call setParameters
// or the setters afterwards, and sparse tests usually replace the index made here with a fixed
// one.
FullyConnectedLayer makeLayer(uint64_t dim, uint64_t input_dim, float sparsity,
                              const std::string& activation, bool use_bias = true,
                              bool disable_sparse_updates = false) {
  // The config constructor refuses a null sampling config below sparsity 1.0, so sparse layers get
  // a random one and dense layers get none.
  SamplingConfigPtr sampling = sparsity < 1.0F ? std::make_shared<RandomSamplingConfig>() : nullptr;
  return FullyConnectedLayer(FullyConnectedLayerConfig(dim, sparsity, activation, sampling),
                             input_dim, disable_sparse_updates, use_bias);
}

// A sample's vectors, owned by the test: a dense vector has no ids.
struct Sample {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  // Starts at zero in the two input builders, so a value left at zero after back-propagation shows
  // that no input gradient was written.
  std::vector<float> gradients;

  // Returns raw pointers into this sample's buffers. The sample must outlive the result, and the
  // buffers must not be resized while it is in use; tests therefore write gradients of the same
  // length into them after taking the vector.
  VornVector vector() {
    // Empty ids become a null pointer, which marks the vector as dense. A sparse sample with no
    // entries looks the same except for its length of 0.
    return VornVector(ids.empty() ? nullptr : ids.data(), values.data(), gradients.data(),
                      static_cast<uint32_t>(values.size()));
  }
};

Sample denseSample(std::vector<float> values) {
  std::vector<float> gradients(values.size(), 0.0F);
  return {{}, std::move(values), std::move(gradients)};
}

Sample sparseSample(std::vector<uint32_t> ids, std::vector<float> values) {
  std::vector<float> gradients(values.size(), 0.0F);
  return {std::move(ids), std::move(values), std::move(gradients)};
}

// Allocates an output of the length the layer expects: dim values without ids when dense,
// otherwise sparseDim values with id slots for forward to fill. A sparsity that rounds down to no
// neurons gives an empty output.
Sample outputFor(const FullyConnectedLayer& layer, bool dense) {
  uint64_t len = dense ? layer.dim() : layer.sparseDim();
  Sample output{std::vector<uint32_t>(dense ? 0 : len), std::vector<float>(len),
                std::vector<float>(len)};
  return output;
}

// Weights and biases with distinct, exactly representable values around 0.
void setParameters(FullyConnectedLayer& layer) {
  std::vector<float> weights(layer.dim() * layer.inputDim());
  for (size_t k = 0; k < weights.size(); k++) {
    // The remainder is cast to int before 11 is taken away, since size_t would wrap below zero.
    // Values run from -11/16 to 11/16: k = 0 gives -0.6875, and k = 1 gives 37 % 23 = 14, so 3/16
    // = 0.1875.
    weights[k] = static_cast<float>(static_cast<int>((k * 37) % 23) - 11) / 16.0F;
  }
  std::vector<float> biases(layer.dim());
  for (size_t n = 0; n < biases.size(); n++) {
    // Repeats -0.25, -0.125, 0, 0.125, 0.25 over the neurons, so neighbouring neurons differ in
    // bias and a mixed-up neuron id shows in the results.
    biases[n] = static_cast<float>(static_cast<int>(n % 5) - 2) / 8.0F;
  }
  // Weights are laid out neuron by neuron: input j of neuron n is at n * inputDim + j. The setter
  // also refreshes an index that is not frozen, so tests that count builds must allow for it.
  layer.setWeights(weights.data());
  layer.setBiases(biases.data());
}

// Applies the activation to one neuron's sum. Softmax falls to the default and keeps the raw sum,
// because it needs the largest of the chosen neurons first; reference() normalises it afterwards.
float activate(ActivationFunction activation, float z) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return std::max(z, 0.0F);
    case ActivationFunction::Tanh:
      return std::tanh(z);
    case ActivationFunction::Sigmoid:
      return 1.0F / (1.0F + std::exp(-z));
    default:
      return z;
  }
}

// Takes the activation a, not the sum z, so tanh uses 1 - a * a; a = 0.5 gives 0.75. Softmax and
// sigmoid give 1, meaning their output gradient is expected to pass through unchanged. ReLU gives
// 0 at exactly 0.
float derivative(ActivationFunction activation, float a) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return a > 0.0F ? 1.0F : 0.0F;
    case ActivationFunction::Tanh:
      return 1.0F - a * a;
    default:
      return 1.0F;
  }
}

// Everything one sample produces, computed the plain way in double.
struct Reference {
  // Activations and output gradients are indexed by position in the neuron list, and input
  // gradients by position in the sample. The weight and bias gradients cover the whole layer, so
  // they also show writes to neurons that were not active.
  std::vector<float> activations;
  std::vector<float> output_gradients;
  std::vector<float> input_gradients;
  std::vector<float> weight_gradients;
  std::vector<float> bias_gradients;
};

// Recomputes forward and backward for one sample with plain loops over the given neurons. It reads
// the layer's current weights, so it must run before an update changes them. The gradients passed
// in are those set on the output before back-propagation, not the ones the layer leaves there.
Reference reference(const FullyConnectedLayer& layer, const Sample& input,
                    const std::vector<uint32_t>& neurons, const std::vector<float>& gradients) {
  const auto& weights = layer.weights();
  uint64_t input_dim = layer.inputDim();
  // Maps a position in the sample to an input neuron. With ids {1, 4, 6}, position 1 is input 4,
  // so for neuron 9 of a layer with 7 inputs the weight is at 9 * 7 + 4 = 67.
  auto input_neuron = [&](size_t j) { return input.ids.empty() ? j : input.ids[j]; };
  Reference r{
      std::vector<float>(neurons.size()), gradients, std::vector<float>(input.values.size(), 0.0F),
      std::vector<float>(layer.dim() * input_dim, 0.0F), std::vector<float>(layer.dim(), 0.0F)};
  for (size_t i = 0; i < neurons.size(); i++) {
    double z = layer.biases()[neurons[i]];
    for (size_t j = 0; j < input.values.size(); j++) {
      z += double(input.values[j]) * weights[neurons[i] * input_dim + input_neuron(j)];
    }
    r.activations[i] = activate(layer.activation(), static_cast<float>(z));
  }
  if (layer.activation() == ActivationFunction::Softmax) {
    // Subtracting the largest sum makes the largest exponent 0, so exp cannot overflow. Sums of 1
    // and 2 become exp(-1) = 0.368 and 1, which add up to 1.368 and give about 0.269 and 0.731.
    float max = *std::max_element(r.activations.begin(), r.activations.end());
    double sum = 0.0;
    for (float& a : r.activations) {
      a = std::exp(a - max);
      sum += a;
    }
    for (float& a : r.activations) {
      // The small constant keeps the divisor above zero and leaves the outputs adding up to just
      // under 1, far inside the tolerance of expectNear.
      a = static_cast<float>(a / (sum + 1e-7));
    }
  }
  for (size_t i = 0; i < neurons.size(); i++) {
    // Turns the gradient of the activation into the gradient of the sum. The layer overwrites the
    // output's gradients with this product, which is why it is kept as an expected result.
    float g = gradients[i] * derivative(layer.activation(), r.activations[i]);
    r.output_gradients[i] = g;
    for (size_t j = 0; j < input.values.size(); j++) {
      size_t k = neurons[i] * input_dim + input_neuron(j);
      // Adds to the slot rather than setting it, so an input id that occurs twice in a sample
      // would contribute twice to the same weight.
      r.weight_gradients[k] += input.values[j] * g;
      r.input_gradients[j] += g * weights[k];
    }
    r.bias_gradients[neurons[i]] += g;
  }
  return r;
}

// Compares with an absolute tolerance, since the kernels may add terms in another order than the
// reference and so round differently.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                const std::string& what) {
  // Stops before the loop could read past the shorter vector. The assertion leaves only this
  // helper; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); i++) {
    EXPECT_NEAR(actual[i], expected[i], 2e-5) << what << " at " << i;
  }
}

// Runs five activations over dense and sparse inputs, dense and sparse outputs, and both
// back-propagation calls: 40 combinations, each on a fresh layer so that gradients from one cannot
// leak into the next.
TEST(FullyConnectedLayer, KernelsAgreeWithThePlainComputation) {
  const std::vector<uint32_t> active = {9, 2, 5};
  const std::vector<float> output_gradients = {0.5F, -0.25F, 0.75F};
  for (auto activation : {"relu", "softmax", "linear", "tanh", "sigmoid"}) {
    for (bool dense_input : {true, false}) {
      for (bool dense_output : {true, false}) {
        for (bool input_gradients : {true, false}) {
          std::string what = std::string(activation) + (dense_input ? " dense" : " sparse") +
                             " in" + (dense_output ? " dense" : " sparse") + " out" +
                             (input_gradients ? "" : " input layer");
          // Sparsity 0.25 of 12 neurons gives 3 active ones, the number the fixed index supplies.
          // The same layer also serves the dense-output cases, where the neurons are not chosen by
          // the index.
          FullyConnectedLayer layer = makeLayer(12, 7, 0.25F, activation);
          layer.setNeuronIndex(std::make_shared<FixedIndex>(active));
          // Allocates the gradient arrays; back-propagating without this call throws.
          layer.initOptimizer(std::make_shared<SGDFactory>(std::nullopt), false);
          setParameters(layer);

          Sample input = dense_input ? denseSample({0.5F, -1.0F, 2.0F, 0.25F, -0.5F, 1.5F, 1.0F})
                                     : sparseSample({1, 4, 6}, {2.0F, -1.5F, 0.5F});
          Sample output = outputFor(layer, dense_output);
          // The ids are out of order on purpose for the comparison: output position 0 is neuron 9,
          // and the reference must follow the same order to line up with the layer's values.
          std::vector<uint32_t> neurons = active;
          std::vector<float> gradients = output_gradients;
          if (dense_output) {
            neurons.resize(12);
            std::iota(neurons.begin(), neurons.end(), 0U);
            gradients.resize(12);
            for (size_t i = 0; i < 12; i++) {
              // Repeats -0.25, 0, 0.25, 0.5 over the neurons, so the dense cases also cover a
              // gradient of exactly zero.
              gradients[i] = static_cast<float>(static_cast<int>(i % 4) - 1) / 4.0F;
            }
          }

          VornVector input_vector = input.vector();
          VornVector output_vector = output.vector();
          // Label 4 is not among the fixed choices 9, 2 and 5; the ids are still expected to be
          // exactly those three.
          VornVector labels = testing::labelVector({4});
          layer.forward(input_vector, output_vector, &labels);
          // Copies into the existing buffer, because output_vector already points at it.
          std::copy(gradients.begin(), gradients.end(), output.gradients.begin());
          if (input_gradients) {
            layer.backpropagate(input_vector, output_vector);
          } else {
            layer.backpropagateInputLayer(input_vector, output_vector);
          }

          Reference r = reference(layer, input, neurons, gradients);
          // A dense output has no ids to check.
          if (!dense_output) {
            EXPECT_EQ(output.ids, active) << what;
          }
          expectNear(output.values, r.activations, what + " activations");
          expectNear(output.gradients, r.output_gradients, what + " output gradients");
          // The input-layer variant must leave the input's gradients untouched, so zeros are
          // expected for it.
          expectNear(
              input.gradients,
              input_gradients ? r.input_gradients : std::vector<float>(input.values.size(), 0.0F),
              what + " input gradients");
          expectNear(layer.weightGradients(), r.weight_gradients, what + " weight gradients");
          expectNear(layer.biasGradients(), r.bias_gradients, what + " bias gradients");
        }
      }
    }
  }
}

TEST(FullyConnectedLayer, DenseRowsAgreeWithTheSampleBySampleForward) {
  // 37 neurons and 50 inputs leave partial tiles and a partial vector; 70
  // samples cross a block of 64.
  for (auto activation : {"relu", "softmax", "linear", "tanh", "sigmoid"}) {
    FullyConnectedLayer layer = makeLayer(37, 50, 1.0F, activation);
    // The batched kernel is there only on some hosts. The skip ends the whole test, not just this
    // activation.
    if (!layer.forwardsDenseRows()) {
      GTEST_SKIP() << "no AVX-512 on this host";
    }
    // The counts include a single row, small groups with and without a remainder, and 70, which is
    // one full block of 64 and 6 rows more.
    for (size_t rows : {1, 3, 4, 9, 70}) {
      std::vector<Sample> inputs;
      std::vector<Sample> one_at_a_time;
      std::vector<Sample> together;
      for (size_t r = 0; r < rows; r++) {
        std::vector<float> values(50);
        for (size_t j = 0; j < values.size(); j++) {
          // Gives quarters between -2.25 and 2.25 that differ from row to row, so swapped rows
          // would show. Row 1, input 2 gives 45 % 19 = 7, then -2 / 4 = -0.5.
          values[j] = static_cast<float>(static_cast<int>((r * 31 + j * 7) % 19) - 9) / 4.0F;
        }
        inputs.push_back(denseSample(values));
        one_at_a_time.push_back(outputFor(layer, true));
        together.push_back(outputFor(layer, true));
      }
      std::vector<VornVector> input_vectors;
      std::vector<VornVector> output_vectors;
      for (size_t r = 0; r < rows; r++) {
        input_vectors.push_back(inputs[r].vector());
        output_vectors.push_back(together[r].vector());
        VornVector output = one_at_a_time[r].vector();
        // The row goes through the single-sample forward on the same layer, so both results come
        // from the same random weights.
        layer.forward(input_vectors.back(), output, nullptr);
      }
      // Pointers are collected in a loop of their own, after the vectors have stopped growing; a
      // later push_back could move the elements and leave them dangling.
      std::vector<const VornVector*> input_pointers;
      std::vector<VornVector*> output_pointers;
      for (size_t r = 0; r < rows; r++) {
        input_pointers.push_back(&input_vectors[r]);
        output_pointers.push_back(&output_vectors[r]);
      }
      layer.forwardDenseRows(input_pointers, output_pointers);
      for (size_t r = 0; r < rows; r++) {
        expectNear(
            together[r].values, one_at_a_time[r].values,
            std::string(activation) + " row " + std::to_string(r) + " of " + std::to_string(rows));
      }
    }
  }
}

// The active sums are -100, -99 and -100, all far below zero. A maximum search that started from 0
// would shift by nothing, and exp(-99) is so small that the outputs would vanish beside the
// constant in the divisor.
TEST(FullyConnectedLayer, SparseSoftmaxShiftsByTheTrueMaximum) {
  FullyConnectedLayer layer = makeLayer(10, 2, 0.3F, "softmax");
  layer.setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{1, 4, 7}));
  // With zero weights the sums equal the biases whatever the input holds, so the dense and sparse
  // input kernels must give the same answer.
  std::vector<float> zeros(20, 0.0F);
  std::vector<float> biases(10, -100.0F);
  biases[4] = -99.0F;
  layer.setWeights(zeros.data());
  layer.setBiases(biases.data());

  for (bool dense_input : {true, false}) {
    Sample input = dense_input ? denseSample({1.0F, 2.0F}) : sparseSample({1}, {3.0F});
    Sample output = outputFor(layer, false);
    VornVector input_vector = input.vector();
    VornVector output_vector = output.vector();
    layer.forward(input_vector, output_vector, nullptr);
    float e = std::exp(-1.0F);
    // Shifted by -99, the exponentials are e, 1 and e with e = 0.368. They add up to 1.736, so the
    // outputs are about 0.212, 0.576 and 0.212.
    EXPECT_NEAR(output.values[0], e / (1.0F + 2.0F * e), 1e-6);
    EXPECT_NEAR(output.values[1], 1.0F / (1.0F + 2.0F * e), 1e-6);
  }
}

TEST(FullyConnectedLayer, ZeroGradientsAddNothing) {
  // z = 0 exactly: ReLU gives 0 and passes no gradient, but the output's
  // gradient is still overwritten by the 0.
  FullyConnectedLayer layer = makeLayer(4, 3, 1.0F, "relu", /* use_bias= */ false);
  layer.initOptimizer(std::make_shared<SGDFactory>(std::nullopt), false);
  std::vector<float> weights(12, 0.0F);
  // Index 3 is neuron 1, input 0, as each neuron has 3 weights. With input value 2 it makes neuron
  // 1 the only one with a positive sum, 2; the other three sit exactly at 0.
  weights[3] = 1.0F;
  layer.setWeights(weights.data());
  Sample input = denseSample({2.0F, 0.0F, 0.0F});
  Sample output = outputFor(layer, true);
  VornVector input_vector = input.vector();
  VornVector output_vector = output.vector();
  layer.forward(input_vector, output_vector, nullptr);
  EXPECT_EQ(output.values, (std::vector<float>{0.0F, 2.0F, 0.0F, 0.0F}));
  // Neurons 0 and 3 get gradients of 5 and 3 that ReLU must block, while neuron 1 gets a gradient
  // of 1 that passes. The list has the output's length because output_vector points into this
  // buffer.
  output.gradients = {5.0F, 1.0F, 0.0F, 3.0F};
  layer.backpropagate(input_vector, output_vector);
  EXPECT_EQ(output.gradients, (std::vector<float>{0.0F, 1.0F, 0.0F, 0.0F}));
  std::vector<float> expected(12, 0.0F);
  // Input value 2 times gradient 1. The matching input gradient is weight 1 times gradient 1, so
  // 1.
  expected[3] = 2.0F;
  EXPECT_EQ(layer.weightGradients(), expected);
  // The bias gradient is gathered even though this layer was built without a bias.
  EXPECT_EQ(layer.biasGradients(), (std::vector<float>{0.0F, 1.0F, 0.0F, 0.0F}));
  EXPECT_EQ(input.gradients, (std::vector<float>{1.0F, 0.0F, 0.0F}));
}

TEST(FullyConnectedLayer, ConstructionAndSizes) {
  set_seed(21);
  FullyConnectedLayer with_bias = makeLayer(30, 40, 1.0F, "linear", true);
  // Restarts the global random sequence, so both layers draw from the same point and their weights
  // can be compared for equality.
  set_seed(21);
  FullyConnectedLayer without_bias = makeLayer(30, 40, 1.0F, "linear", false);
  // Weights are drawn first, so the bias setting does not change them.
  EXPECT_EQ(with_bias.weights(), without_bias.weights());
  EXPECT_EQ(without_bias.biases(), std::vector<float>(30, 0.0F));
  EXPECT_NE(with_bias.biases(), std::vector<float>(30, 0.0F));
  double sum = 0.0;
  double squares = 0.0;
  for (float weight : with_bias.weights()) {
    sum += weight;
    squares += double(weight) * weight;
  }
  double n = static_cast<double>(with_bias.weights().size());
  // For 1200 weights with a deviation of 0.01, the mean strays by about 0.01 / sqrt(1200) =
  // 0.0003, so the bound of 0.002 leaves ample room.
  EXPECT_NEAR(sum / n, 0.0, 0.002);
  EXPECT_NEAR(std::sqrt(squares / n), 0.01, 0.001);

  // The number of active neurons is rounded down: 10 * 0.25 = 2.5 gives 2, and 10 * 0.01 = 0.1
  // gives 0, which is allowed. A dense layer reports its full dimension.
  EXPECT_EQ(makeLayer(10, 3, 0.25F, "relu").sparseDim(), 2U);
  EXPECT_EQ(makeLayer(10, 3, 0.01F, "relu").sparseDim(), 0U);
  EXPECT_EQ(makeLayer(10, 3, 1.0F, "relu").sparseDim(), 10U);
  EXPECT_EQ(makeLayer(10, 3, 1.0F, "relu").neuronIndex(), nullptr);

  // A sparse layer's index is built from the new weights.
  FullyConnectedLayer lsh(
      FullyConnectedLayerConfig(40, 0.25F, "relu",
                                std::make_shared<DWTASamplingConfig>(4, 2, 6, 8, 64, std::nullopt)),
      16, false, true);
  // Neuron 39, the last of 40, is already in the table although no build was asked for after
  // construction.
  EXPECT_EQ(lsh.getHashTable().second->maxElement(), 39U);
}

// Covers the two ends of sparsity: an input with no entries, where only the bias is left, and an
// output with no active neurons, where forward has nothing to compute but must still succeed.
TEST(FullyConnectedLayer, SparseInputsAndEmptyOutputs) {
  FullyConnectedLayer layer = makeLayer(10, 5, 0.3F, "sigmoid");
  layer.setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{6, 0, 3}));
  setParameters(layer);

  // An empty input counts as sparse: bias plus activation.
  Sample empty = sparseSample({}, {});
  Sample output = outputFor(layer, false);
  VornVector empty_vector = empty.vector();
  VornVector output_vector = output.vector();
  layer.forward(empty_vector, output_vector, nullptr);
  for (size_t i = 0; i < 3; i++) {
    // Looks the bias up through the chosen ids, since position 0 is neuron 6. Its bias is (6 % 5 -
    // 2) / 8 = -0.125, which the sigmoid turns into about 0.469.
    float bias = layer.biases()[output.ids[i]];
    EXPECT_FLOAT_EQ(output.values[i], 1.0F / (1.0F + std::exp(-bias)));
  }

  // 1% of 10 neurons rounds down to none, so the output made for this layer has length 0.
  FullyConnectedLayer none = makeLayer(10, 5, 0.01F, "relu");
  Sample dense = denseSample({1, 2, 3, 4, 5});
  Sample nothing = outputFor(none, false);
  VornVector dense_vector = dense.vector();
  VornVector nothing_vector = nothing.vector();
  none.forward(dense_vector, nothing_vector, nullptr);
  EXPECT_EQ(nothing_vector.len, 0U);
}

TEST(FullyConnectedLayer, RefusesChoicesOutsideTheLayer) {
  FullyConnectedLayer layer = makeLayer(10, 2, 0.2F, "relu");
  // Valid neurons are 0 to 9, so 10 is the first id past the end. Without the check it would read
  // beyond the weight and bias arrays.
  layer.setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{3, 10}));
  Sample input = denseSample({1.0F, 1.0F});
  Sample output = outputFor(layer, false);
  VornVector input_vector = input.vector();
  VornVector output_vector = output.vector();
  expectError<std::invalid_argument>(
      [&] { layer.forward(input_vector, output_vector, nullptr); },
      "The neuron index chose neuron 10 for a fully connected layer with dimension 10.");

  // Without an index a sparse output has nothing to choose its neurons. The dense forward further
  // down needs no choice and still works on the same layer.
  layer.setNeuronIndex(nullptr);
  EXPECT_THROW(layer.forward(input_vector, output_vector, nullptr), std::logic_error);
  // Gradients exist only once the optimizer is set up.
  Sample dense_output = outputFor(layer, true);
  VornVector dense_vector = dense_output.vector();
  layer.forward(input_vector, dense_vector, nullptr);
  EXPECT_THROW(layer.backpropagate(input_vector, dense_vector), std::logic_error);
  EXPECT_THROW(layer.updateParameters(0.1F, 1), std::logic_error);
}

// Samples on many threads adding into one row lose nothing, whether their
// threads have logs of their own or share the overflow log.
TEST(FullyConnectedLayer, ConcurrentSamplesAddExactly) {
  // Sample s has s + 1 in every input and an output gradient of 1, so it adds s + 1 to each weight
  // gradient of neuron 2. The 64 samples add up to 64 * 65 / 2 = 2080. These are small whole
  // numbers that float holds exactly, so the order of the additions cannot change the sum and
  // exact comparison is fair.
  constexpr uint32_t kInputs = 1024;
  constexpr int kSamples = 64;
  FullyConnectedLayer layer = makeLayer(4, kInputs, 0.25F, "linear");
  layer.setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{2}));
  layer.initOptimizer(std::make_shared<SGDFactory>(std::nullopt), false);

  // Builds its own buffers for each sample, so the layer is the only thing the threads share.
  auto run_sample = [&](int s) {
    Sample input = denseSample(std::vector<float>(kInputs, static_cast<float>(s + 1)));
    Sample output = outputFor(layer, false);
    VornVector input_vector = input.vector();
    VornVector output_vector = output.vector();
    layer.forward(input_vector, output_vector, nullptr);
    // Written after forward and before back-propagation. The activation is linear, so this 1
    // reaches the weights unchanged and the random initial weights have no influence on the
    // gradients.
    output.gradients[0] = 1.0F;
    layer.backpropagate(input_vector, output_vector);
  };
  // Reads the gradients only after the parallel loop has ended or the threads are joined, so no
  // sample is still adding to them.
  auto expect_sums = [&] {
    const std::vector<float>& gradients = layer.weightGradients();
    for (uint32_t j = 0; j < kInputs; j++) {
      ASSERT_EQ(gradients[2 * kInputs + j], kSamples * (kSamples + 1) / 2) << j;
    }
    EXPECT_EQ(layer.biasGradients()[2], kSamples);
    // Neuron 1 was not chosen by the index, so a value here would mean a gradient had landed in
    // the wrong row.
    EXPECT_EQ(layer.biasGradients()[1], 0.0F);
  };

  // An exception must not leave an OpenMP region. Errors are captured inside the loop and rethrown
  // on the calling thread, before the sums are checked.
  parallel::ErrorCapture errors;
#pragma omp parallel for num_threads(8) schedule(static, 1)
  for (int s = 0; s < kSamples; s++) {
    errors.run([&] { run_sample(s); });
  }
  errors.rethrowIfAny();
  expect_sums();

  // The second round expects the same sums as the first, not twice as much, so the gradients have
  // to start from zero again here.
  layer.initOptimizer(std::make_shared<SGDFactory>(std::nullopt), false);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSamples; s++) {
    // One plain thread per sample, outside the OpenMP team. Nothing captures errors here: an
    // exception that escaped run_sample would end the program.
    threads.emplace_back(run_sample, s);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  expect_sums();
}

// Records which update each parameter array gets and the marks it sees.
struct Update {
  // Names the Optimizer method that was called. The row and column lists hold the marked positions
  // in ascending order and stay empty where the method has no such marks.
  std::string kind;
  std::vector<size_t> rows;
  std::vector<size_t> cols;
  bool clear_rows = false;
};

// Lists the set bits from low to high, so the order in which neurons became active is lost:
// choices {4, 1, 0} come out as {0, 1, 4}.
std::vector<size_t> marked(const BitVector& bits) {
  std::vector<size_t> set;
  for (size_t i = 0; i < bits.size(); i++) {
    if (bits.test(i)) {
      set.push_back(i);
    }
  }
  return set;
}

// Writes down each call and leaves parameters, gradients and marks untouched. Any clearing that a
// test sees afterwards was therefore done by the layer.
class RecordingOptimizer final : public Optimizer {
 public:
  // Keeps a reference to the factory's list, so the factory must outlive the optimizers it makes.
  explicit RecordingOptimizer(std::vector<Update>& updates) : _updates(updates) {}

  void updateDense(std::vector<float>&, std::vector<float>&, uint32_t, float) final {
    _updates.push_back({"dense", {}, {}});
  }
  void updateSparseRows(std::vector<float>&, std::vector<float>&, BitVector& rows, uint32_t,
                        bool clear_rows, float) final {
    // The marks are copied out during the call, since the layer may clear them as soon as the
    // update returns.
    _updates.push_back({"rows", marked(rows), {}, clear_rows});
  }
  void updateSparseCols(std::vector<float>&, std::vector<float>&, const BitVector& cols, uint32_t,
                        float) final {
    _updates.push_back({"cols", {}, marked(cols)});
  }
  void updateSparseRowsAndCols(std::vector<float>&, std::vector<float>&, const BitVector& rows,
                               const BitVector& cols, uint32_t, float) final {
    _updates.push_back({"rows and cols", marked(rows), marked(cols)});
  }
  ar::ArchivePtr toArchive(const std::shared_ptr<Op>&) const final { return nullptr; }

 private:
  std::vector<Update>& _updates;
};

class RecordingFactory final : public OptimizerFactory {
 public:
  // Every optimizer made here appends to the same list, so the order of the entries is the order
  // in which the layer updates its arrays.
  std::unique_ptr<Optimizer> makeOptimizer(size_t, size_t) const final {
    return std::make_unique<RecordingOptimizer>(updates);
  }
  uint64_t stateBytes(uint64_t, uint64_t, const std::string&) const final {
    return sizeof(RecordingOptimizer);
  }
  ar::ArchivePtr toArchive() const final { return nullptr; }

  // Mutable because makeOptimizer is const but hands out a reference through which the optimizers
  // append.
  mutable std::vector<Update> updates;
};

// Checks that the layer picks the narrowest update the batch allows. A sparse output limits the
// rows, which are neurons, and a sparse input limits the columns, which are inputs.
TEST(FullyConnectedLayer, UpdatesOnlyWhatTheBatchTouched) {
  struct Case {
    bool dense_input;
    bool dense_output;
    bool disable_sparse_updates;
    bool use_bias;
    // Expected calls in order, weights first and then biases. Biases have no input side, so a
    // sparse input with a sparse output gives rows and cols for the weights but just rows for the
    // biases. Without a bias there is one entry.
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {true, true, false, true, {"dense", "dense"}},
      {false, true, false, true, {"cols", "dense"}},
      {true, false, false, true, {"rows", "rows"}},
      {false, false, false, true, {"rows and cols", "rows"}},
      {false, false, true, true, {"dense", "dense"}},
      {true, false, false, false, {"rows"}},
  };
  for (const Case& c : cases) {
    FullyConnectedLayer layer = makeLayer(6, 5, 0.5F, "relu", c.use_bias, c.disable_sparse_updates);
    layer.setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{4, 1, 0}));
    auto factory = std::make_shared<RecordingFactory>();
    layer.initOptimizer(factory, false);

    Sample input = c.dense_input ? denseSample({1, 2, 3, 4, 5}) : sparseSample({3, 0}, {1, 2});
    Sample output = outputFor(layer, c.dense_output);
    VornVector input_vector = input.vector();
    VornVector output_vector = output.vector();
    layer.forward(input_vector, output_vector, nullptr);
    // No back-propagation comes before this: the forward pass alone sets the marks.
    layer.updateParameters(0.1F, 1);

    std::vector<std::string> kinds;
    for (const Update& update : factory->updates) {
      kinds.push_back(update.kind);
      if (update.kind == "rows" || update.kind == "rows and cols") {
        EXPECT_EQ(update.rows, (std::vector<size_t>{0, 1, 4}));
        // The layer does not ask the optimizer to clear the row marks while updating; the weight
        // and bias updates both need to see the same rows.
        EXPECT_FALSE(update.clear_rows);
      }
      if (update.kind == "cols" || update.kind == "rows and cols") {
        EXPECT_EQ(update.cols, (std::vector<size_t>{0, 3}));
      }
    }
    EXPECT_EQ(kinds, c.kinds);

    // Every mark is cleared for the next batch.
    factory->updates.clear();
    // A second update with no forward in between must find no marks left over from the first.
    layer.updateParameters(0.1F, 2);
    for (const Update& update : factory->updates) {
      EXPECT_TRUE(update.rows.empty());
      EXPECT_TRUE(update.cols.empty());
    }
  }
}

// Bias gradients are still gathered without a bias, one per neuron, but the update must not apply
// them. The weights have to move, which shows that the update really ran.
TEST(FullyConnectedLayer, WithoutBiasTheBiasesNeverMove) {
  FullyConnectedLayer layer = makeLayer(3, 2, 1.0F, "linear", /* use_bias= */ false);
  layer.initOptimizer(std::make_shared<SGDFactory>(std::nullopt), false);
  Sample input = denseSample({1.0F, 2.0F});
  Sample output = outputFor(layer, true);
  VornVector input_vector = input.vector();
  VornVector output_vector = output.vector();
  layer.forward(input_vector, output_vector, nullptr);
  output.gradients = {1.0F, 1.0F, 1.0F};
  layer.backpropagate(input_vector, output_vector);
  EXPECT_EQ(layer.biasGradients(), (std::vector<float>{1.0F, 1.0F, 1.0F}));
  // A copy taken before the update, because the layer changes its weights in place.
  std::vector<float> weights = layer.weights();
  layer.updateParameters(0.5F, 1);
  EXPECT_EQ(layer.biases(), std::vector<float>(3, 0.0F));
  EXPECT_NE(layer.weights(), weights);
}

// Both the gradients and the marks must go. Marks left behind would make the next update step rows
// and columns of a batch that was dropped.
TEST(FullyConnectedLayer, ClearGradientsDropsWhatTheBatchGathered) {
  FullyConnectedLayer layer = makeLayer(6, 5, 0.5F, "linear");
  layer.setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{4, 1, 0}));
  auto factory = std::make_shared<RecordingFactory>();
  layer.initOptimizer(factory, false);
  Sample input = sparseSample({3, 0}, {1, 2});
  Sample output = outputFor(layer, false);
  VornVector input_vector = input.vector();
  VornVector output_vector = output.vector();
  layer.forward(input_vector, output_vector, nullptr);
  // Linear activation passes these on, so both gradient arrays hold non-zero values before they
  // are cleared.
  output.gradients = {1.0F, 1.0F, 1.0F};
  layer.backpropagate(input_vector, output_vector);

  layer.clearGradients();
  EXPECT_EQ(layer.weightGradients(), std::vector<float>(30, 0.0F));
  EXPECT_EQ(layer.biasGradients(), std::vector<float>(6, 0.0F));
  layer.updateParameters(0.1F, 1);
  for (const Update& update : factory->updates) {
    EXPECT_TRUE(update.rows.empty());
    EXPECT_TRUE(update.cols.empty());
  }
}

TEST(FullyConnectedLayer, GradientSetters) {
  FullyConnectedLayer layer = makeLayer(2, 2, 1.0F, "linear");
  layer.initOptimizer(std::make_shared<SGDFactory>(std::nullopt), false);
  Sample input = denseSample({1.0F, 1.0F});
  Sample output = outputFor(layer, true);
  VornVector input_vector = input.vector();
  VornVector output_vector = output.vector();
  layer.forward(input_vector, output_vector, nullptr);
  // With inputs of 1 and linear activation, every weight and bias gradient becomes 1, so the
  // values set below are easy to tell from the gathered ones.
  output.gradients = {1.0F, 1.0F};
  layer.backpropagate(input_vector, output_vector);

  // Setting the weight gradients replaces what the sample gathered, and
  // leaves its bias gradients alone.
  std::vector<float> gradients = {4.0F, 3.0F, 2.0F, 1.0F};
  layer.setWeightGradients(gradients.data());
  EXPECT_EQ(layer.weightGradients(), gradients);
  EXPECT_EQ(layer.biasGradients(), (std::vector<float>{1.0F, 1.0F}));
  std::vector<float> biases = {7.0F, 8.0F};
  layer.setBiasGradients(biases.data());
  EXPECT_EQ(layer.biasGradients(), biases);
}

TEST(FullyConnectedLayer, SetSparsity) {
  auto warning = [](float sparsity) {
    return "WARNING: Using large sparsity value " + std::string(sparsity == 0.5F ? "0.5" : "0.2") +
           " in Layer, consider decreasing sparsity\n";
  };
  // The warning is expected from 0.2 upwards but not at 1.0, which is dense, nor at 0.1. The layer
  // starts dense in each round, so a sparsity below 1.0 must also create an index.
  for (float sparsity : {0.5F, 0.2F, 0.1F, 1.0F}) {
    FullyConnectedLayer layer = makeLayer(100, 8, 1.0F, "relu");
    ::testing::internal::CaptureStdout();
    layer.setSparsity(sparsity, true, false);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, sparsity == 0.5F || sparsity == 0.2F ? warning(sparsity) : "");
    EXPECT_EQ(layer.sparsity(), sparsity);
    EXPECT_EQ(layer.sparseDim(), FullyConnectedLayer::sparseDimFor(100, sparsity));
    EXPECT_EQ(layer.neuronIndex() != nullptr, sparsity < 1.0F);
  }

  // Dense to sparse makes an autotuned index that is not built yet.
  FullyConnectedLayer layer = makeLayer(100, 8, 1.0F, "relu");
  layer.setSparsity(0.1F, true, false);
  auto [hash_fn, table] = layer.getHashTable();
  ASSERT_NE(hash_fn, nullptr);
  EXPECT_EQ(table->numTables(), DWTASamplingConfig::autotune(100, 0.1F, false)->numTables());
  std::vector<uint32_t> found;
  // One hash per table, all 0. On a table that had been built the lookup could return neurons;
  // here it must return none.
  std::vector<uint32_t> zeros(table->numTables(), 0);
  table->queryAll(zeros.data(), found);
  EXPECT_TRUE(found.empty());

  // Sparse to sparse retunes only when asked to.
  layer.setSparsity(0.05F, false, false);
  EXPECT_EQ(layer.sparseDim(), 5U);
  // The same hash function object must still be in use although the number of active neurons fell
  // from 10 to 5. Holding hash_fn keeps the old object alive, so its address cannot be reused and
  // the later inequality check is sound.
  EXPECT_EQ(layer.getHashTable().first, hash_fn);
  layer.setSparsity(0.05F, true, false);
  EXPECT_NE(layer.getHashTable().first, hash_fn);

  for (float bad : {0.0F, -0.5F, 1.5F, std::nanf("")}) {
    expectError<std::invalid_argument>([&] { layer.setSparsity(bad, true, false); },
                                       "sparsity must be between 0 exclusive and 1 inclusive.");
  }
  // The refused calls above must leave the last accepted sparsity in place.
  EXPECT_EQ(layer.sparsity(), 0.05F);
  // Going back to dense drops the index and makes the full 100 neurons active again.
  layer.setSparsity(1.0F, true, false);
  EXPECT_EQ(layer.neuronIndex(), nullptr);
  EXPECT_EQ(layer.sparseDim(), 100U);
}

// FixedIndex counts its builds, which shows which calls refresh the index and which of them a
// freeze holds back.
TEST(FullyConnectedLayer, IndexMaintenanceAndFreezing) {
  FullyConnectedLayer layer = makeLayer(10, 4, 0.5F, "relu");
  auto index = std::make_shared<FixedIndex>(std::vector<uint32_t>{0, 1, 2, 3, 4});
  layer.setNeuronIndex(index);
  EXPECT_EQ(index->builds, 1);
  layer.rebuildHashTables();
  layer.reconstructHashFunctions();
  std::vector<float> weights(40, 0.5F);
  layer.setWeights(weights.data());
  // One build each for setting the index, rebuilding, reconstructing the hash functions and
  // setting the weights.
  EXPECT_EQ(index->builds, 4);
  // Neuron 9 is the last valid row of 10; asking for 10 must be refused.
  EXPECT_EQ(layer.neuronWeights(9), std::vector<float>(4, 0.5F));
  expectError<std::invalid_argument>(
      [&] { layer.neuronWeights(10); },
      "Passed in neuron_id too large for this layer. Should be less than the output dim of 10.");

  layer.freezeHashTables(false);
  layer.rebuildHashTables();
  layer.reconstructHashFunctions();
  layer.setWeights(weights.data());
  // The three calls that added a build each before the freeze now add none, so the count stays at
  // 4.
  EXPECT_EQ(index->builds, 4);
  // Setting an index builds it even on a frozen layer.
  auto other = std::make_shared<FixedIndex>(std::vector<uint32_t>{0, 1, 2, 3, 4});
  layer.setNeuronIndex(other);
  EXPECT_EQ(other->builds, 1);
  // Unfreezing does not build by itself; the second build comes from the explicit rebuild after
  // it.
  layer.unfreezeHashTables();
  layer.rebuildHashTables();
  EXPECT_EQ(other->builds, 2);

  // Freezing with label insertion reaches an LSH index; a dense layer only
  // takes the flag.
  FullyConnectedLayer lsh(
      FullyConnectedLayerConfig(40, 0.25F, "relu", DWTASamplingConfig::autotune(40, 0.25F, false)),
      16, false, true);
  lsh.freezeHashTables(true);
  EXPECT_TRUE(lsh.indexFrozen());
  EXPECT_TRUE(dynamic_cast<const LshIndex&>(*lsh.neuronIndex()).insertsLabelsWhenNotFound());
  FullyConnectedLayer dense = makeLayer(10, 4, 1.0F, "relu");
  dense.freezeHashTables(true);
  EXPECT_TRUE(dense.indexFrozen());
}

// Only an LSH index has a hash function and a table to hand out; random sampling and dense layers
// return null. Installing a pair checks that the two fit each other and that the table's neurons
// fit the layer.
TEST(FullyConnectedLayer, HashTableAccess) {
  FullyConnectedLayer random = makeLayer(10, 4, 0.5F, "relu");
  EXPECT_EQ(random.getHashTable().first, nullptr);
  EXPECT_EQ(random.getHashTable().second, nullptr);
  EXPECT_EQ(makeLayer(10, 4, 1.0F, "relu").getHashTable().first, nullptr);

  auto hash_fn = std::make_shared<hashing::DWTAHashFunction>(4, 2, 3, 6, 8, std::nullopt, 5);
  // Makes a table holding a single neuron, filed under hash 1 in every table. Changing one
  // argument at a time breaks one rule at a time: 2 tables for 3 hashes, range 32 for 64, or
  // neuron 10 in a layer of 10.
  auto table_with = [](uint32_t tables, uint64_t range, uint32_t neuron) {
    auto table = std::make_shared<hashtable::SampledHashTable>(tables, 4, range, 3, 10);
    std::vector<uint32_t> hashes(tables, 1);
    table->insert(1, &neuron, hashes.data());
    return table;
  };
  expectError<std::invalid_argument>(
      [&] { random.setHashTable(hash_fn, table_with(2, 64, 0)); },
      "Hash function returning 3hashes cannot be used used with a hash table with 2 tables.");
  expectError<std::invalid_argument>(
      [&] { random.setHashTable(hash_fn, table_with(3, 32, 0)); },
      "Hash function with range 64 cannot be used with hash table with range 32.");
  expectError<std::invalid_argument>(
      [&] { random.setHashTable(hash_fn, table_with(3, 64, 10)); },
      "Hash table containing neuron index 10 cannot be used in fully connected layer with "
      "dimension 10.");
  // The refused pairs must not have replaced the original sampler.
  EXPECT_EQ(typeid(*random.neuronIndex()), typeid(RandomSampler));

  // The accepted case sits right at the limit: neuron 9 is the last one of a layer with 10.
  auto table = table_with(3, 64, 9);
  random.setHashTable(hash_fn, table);
  EXPECT_EQ(random.getHashTable().first, hash_fn);
  EXPECT_EQ(random.getHashTable().second, table);
  EXPECT_EQ(table->maxElement(), 9U);
}

// Delegates to an optimiser but refuses to reorder its state, which keeps a
// layer neuron-major: the reference for the input-major order.
class FixedOrderOptimizer final : public Optimizer {
 public:
  // Takes ownership of the real optimizer. Just the four updates and the archive are forwarded;
  // everything else in the interface keeps its base behaviour, so the wrapper offers no more than
  // separate updates.
  explicit FixedOrderOptimizer(std::unique_ptr<Optimizer> inner) : _inner(std::move(inner)) {}

  void updateDense(std::vector<float>& params, std::vector<float>& grads, uint32_t steps,
                   float learning_rate) final {
    _inner->updateDense(params, grads, steps, learning_rate);
  }
  void updateSparseRows(std::vector<float>& params, std::vector<float>& grads, BitVector& rows,
                        uint32_t steps, bool clear_rows, float learning_rate) final {
    _inner->updateSparseRows(params, grads, rows, steps, clear_rows, learning_rate);
  }
  void updateSparseCols(std::vector<float>& params, std::vector<float>& grads,
                        const BitVector& cols, uint32_t steps, float learning_rate) final {
    _inner->updateSparseCols(params, grads, cols, steps, learning_rate);
  }
  void updateSparseRowsAndCols(std::vector<float>& params, std::vector<float>& grads,
                               const BitVector& rows, const BitVector& cols, uint32_t steps,
                               float learning_rate) final {
    _inner->updateSparseRowsAndCols(params, grads, rows, cols, steps, learning_rate);
  }
  // Archives the wrapped optimizer and leaves no trace of the wrapper, so a wrapped and a plain
  // layer can be compared byte by byte.
  ar::ArchivePtr toArchive(const std::shared_ptr<Op>& owner) const final {
    return _inner->toArchive(owner);
  }

 private:
  std::unique_ptr<Optimizer> _inner;
};

// Wraps each optimizer the inner factory makes, so a layer needs only another factory to become
// the neuron-major reference.
class FixedOrderFactory final : public OptimizerFactory {
 public:
  explicit FixedOrderFactory(std::shared_ptr<OptimizerFactory> inner) : _inner(std::move(inner)) {}
  std::unique_ptr<Optimizer> makeOptimizer(size_t rows, size_t cols) const final {
    return std::make_unique<FixedOrderOptimizer>(_inner->makeOptimizer(rows, cols));
  }
  uint64_t stateBytes(uint64_t rows, uint64_t cols, const std::string& name) const final {
    return sizeof(FixedOrderOptimizer) + _inner->stateBytes(rows, cols, name);
  }
  ar::ArchivePtr toArchive() const final { return _inner->toArchive(); }

 private:
  std::shared_ptr<OptimizerFactory> _inner;
};

// Two dense layers with the same parameters, the second kept neuron-major.
struct OrderPair {
  OrderPair(uint64_t dim, uint64_t input_dim, const std::string& activation, bool use_bias,
            const std::shared_ptr<OptimizerFactory>& factory)
      : layer(makeLayer(dim, input_dim, 1.0F, activation, use_bias)),
        reference(makeLayer(dim, input_dim, 1.0F, activation, use_bias)) {
    // Replaces the differing random initial values, so the two layers start out identical. Later
    // differences can then come only from how they store and update.
    setParameters(layer);
    setParameters(reference);
    layer.initOptimizer(factory, false);
    reference.initOptimizer(std::make_shared<FixedOrderFactory>(factory), false);
  }

  FullyConnectedLayer layer;
  FullyConnectedLayer reference;
};

// Serialises the layer together with its optimizer state, so comparing the strings covers more
// than the weights.
std::string archiveBytes(FullyConnectedLayer& layer) {
  ar::Map map;
  layer.addToArchive(map, nullptr, /* with_optimizer= */ true);
  std::stringstream stream;
  ar::serialize(std::make_shared<ar::Map>(map), stream);
  return stream.str();
}

std::string stateBytes(const Optimizer& optimizer) {
  std::stringstream stream;
  ar::serialize(optimizer.toArchive(nullptr), stream);
  return stream.str();
}

// One sample through forward and back-propagation, every output gradient
// `gradient`, then the update of `step` unless it is 0.
void trainOnSample(FullyConnectedLayer& layer, Sample input, float gradient, uint32_t step) {
  // The sample arrives by value, so the gradients and pointers used here belong to a private copy
  // and the caller's sample stays as it was.
  Sample output = outputFor(layer, true);
  VornVector in = input.vector();
  VornVector out = output.vector();
  layer.forward(in, out, nullptr);
  std::fill(output.gradients.begin(), output.gradients.end(), gradient);
  layer.backpropagateInputLayer(in, out);
  // With step 0 the gradients stay gathered in the layer, which lets a test look at them before
  // they are applied.
  if (step > 0) {
    layer.updateParameters(0.1F, step);
  }
}

// A dense layer trained on sparse inputs turns input-major after its second
// update in a row; it must compute exactly what the neuron-major layer computes, and
// hand out and save the same arrays, whenever they are asked for.
TEST(FullyConnectedLayer, InputMajorOrderGivesTheNeuronMajorResults) {
  struct Case {
    std::string activation;
    bool use_bias;
    bool input_gradients;
    std::shared_ptr<OptimizerFactory> factory;
  };
  const std::vector<Case> cases = {
      {"relu", true, false, AdamFactory::make(0.9F, 0.999F, 1e-7F)},
      {"tanh", true, true, AdamFactory::make(0.9F, 0.999F, 1e-7F)},
      {"linear", false, true, SGDFactory::make(std::nullopt)},
  };
  // Sparse batches with inputs shared between samples, and a look at the
  // weights in between, which returns the layer to neuron-major until its
  // next sparse update.
  const std::vector<std::vector<Sample>> batches = {
      {sparseSample({3, 17, 29}, {1.0F, 0.5F, -2.0F}), sparseSample({17, 4}, {0.25F, 1.5F})},
      {sparseSample({0, 39}, {2.0F, -1.0F}), sparseSample({}, {}),
       sparseSample({29, 3, 8}, {0.75F, -0.5F, 1.0F})},
      {sparseSample({5}, {3.0F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activation);
    OrderPair pair(6, 40, c.activation, c.use_bias, c.factory);
    FullyConnectedLayer& layer = pair.layer;
    FullyConnectedLayer& reference = pair.reference;

    for (uint32_t step = 1; step <= 8; step++) {
      // Takes a copy, since back-propagation writes into the samples' gradients and each batch is
      // used again three steps later.
      std::vector<Sample> batch = batches[(step - 1) % batches.size()];
      for (Sample& input : batch) {
        Sample reference_input = input;
        Sample output = outputFor(layer, true);
        Sample reference_output = outputFor(reference, true);
        VornVector in = input.vector();
        VornVector reference_in = reference_input.vector();
        VornVector out = output.vector();
        VornVector reference_out = reference_output.vector();
        layer.forward(in, out, nullptr);
        reference.forward(reference_in, reference_out, nullptr);
        // Exact equality, not a tolerance: both orders must add the terms in the same sequence for
        // sparse inputs. A difference here would grow with later steps, so the test stops.
        ASSERT_EQ(output.values, reference_output.values) << "step " << step;
        for (size_t i = 0; i < output.gradients.size(); i++) {
          // Some zero gradients, which the kernels skip.
          output.gradients[i] = i % 3 == 1 ? 0.0F : 0.5F - output.values[i];
        }
        // Both layers must back-propagate the same gradients. The values go into a buffer of the
        // same length, to which reference_out already points.
        reference_output.gradients = output.gradients;
        if (c.input_gradients) {
          layer.backpropagate(in, out);
          reference.backpropagate(reference_in, reference_out);
          ASSERT_EQ(input.gradients, reference_input.gradients) << "step " << step;
        } else {
          layer.backpropagateInputLayer(in, out);
          reference.backpropagateInputLayer(reference_in, reference_out);
        }
      }
      layer.updateParameters(0.01F, step);
      reference.updateParameters(0.01F, step);
      EXPECT_FALSE(reference.storedInputMajor());
      // From the second update in a row without a look at the arrays.
      EXPECT_EQ(layer.storedInputMajor(), step >= 2 && step != 7) << step;
      // Reading the weights through the non-const layer returns it to neuron-major and restarts
      // the count of updates in a row. Step 7 is then the first and stays neuron-major; step 8 is
      // the second and turns it again.
      if (step == 6) {
        EXPECT_EQ(layer.weights(), reference.weights());
        EXPECT_FALSE(layer.storedInputMajor());
      }
    }
    EXPECT_TRUE(layer.storedInputMajor());
    // Reading through a const reference gives the same values without changing the storage, unlike
    // the non-const call at step 6.
    const FullyConnectedLayer& read_only = layer;
    EXPECT_EQ(read_only.weights(), reference.weights());
    EXPECT_EQ(layer.neuronWeights(4), reference.neuronWeights(4));
    EXPECT_TRUE(layer.storedInputMajor());
    EXPECT_EQ(layer.biases(), reference.biases());
    // Reading and saving write neuron-major copies and leave the storage,
    // and so the rounding of what the layer computes, as it is.
    EXPECT_EQ(archiveBytes(layer), archiveBytes(reference));
    std::vector<float> values;
    std::vector<float> reference_values;
    layer.appendParameterValues(values);
    reference.appendParameterValues(reference_values);
    EXPECT_EQ(values, reference_values);
    EXPECT_EQ(layer.numParameterValues(), values.size());
    EXPECT_TRUE(layer.storedInputMajor());
    // The non-const gradient array is the last thing read, because handing it out ends the
    // input-major state that the checks before it rely on.
    EXPECT_EQ(layer.weightGradients(), reference.weightGradients());
    EXPECT_FALSE(layer.storedInputMajor());
  }
}

// A sparse output's rows are stepped as their gradients are completed,
// gathered apart from the gradient array until the array is handed out
// (step 3), in it afterwards; the same as the optimiser's own row update
// after all of them, which the wrapper keeps. Neuron 5 is chosen but its
// gradient is always 0, so it has marks and no logged gradient.
TEST(FullyConnectedLayer, RowStepsGiveTheSeparateUpdatesResults) {
  for (const auto& factory : std::vector<std::shared_ptr<OptimizerFactory>>{
           AdamFactory::make(0.9F, 0.999F, 1e-7F), SGDFactory::make(0.5F)}) {
    // The first layer uses the plain factory and the second the wrapped one. Half of 9 neurons
    // rounds down to 4, the number of ids in the fixed index.
    FullyConnectedLayer layers[2] = {makeLayer(9, 5, 0.5F, "relu"), makeLayer(9, 5, 0.5F, "relu")};
    for (int k = 0; k < 2; k++) {
      setParameters(layers[k]);
      layers[k].setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{7, 5, 0, 2}));
      layers[k].initOptimizer(k == 0 ? factory : std::make_shared<FixedOrderFactory>(factory),
                              false);
    }
    for (uint32_t step = 1; step <= 4; step++) {
      for (int sample = 0; sample < 3; sample++) {
        for (FullyConnectedLayer& layer : layers) {
          Sample input =
              denseSample({1.0F, -0.5F, static_cast<float>(sample), 2.0F, 0.25F * float(step)});
          Sample output = outputFor(layer, false);
          VornVector in = input.vector();
          VornVector out = output.vector();
          layer.forward(in, out, nullptr);
          for (size_t i = 0; i < output.gradients.size(); i++) {
            // Position 1 is neuron 5 in the index's order. The sample number is added so that
            // gradients differ within a batch even where the outputs agree.
            output.gradients[i] = i == 1 ? 0.0F : 0.5F - output.values[i] + float(sample);
          }
          layer.backpropagate(in, out);
        }
      }
      for (FullyConnectedLayer& layer : layers) {
        layer.updateParameters(0.01F, step);
      }
      if (step == 2) {
        // Comparing the gradients also hands the arrays out, so steps 3 and 4 run along the other
        // path described above.
        EXPECT_EQ(layers[0].weightGradients(), layers[1].weightGradients());
      }
    }
    EXPECT_EQ(layers[0].weights(), layers[1].weights());
    EXPECT_EQ(layers[0].biases(), layers[1].biases());
    // An update must leave no gradient behind, or the next batch would apply it again.
    EXPECT_EQ(layers[0].weightGradients(), std::vector<float>(9 * 5, 0.0F));
    // Goes through the two accessors by member pointer, so the state for weights and for biases
    // gets the same check in both layers.
    for (auto state :
         {&FullyConnectedLayer::weightOptimizer, &FullyConnectedLayer::biasOptimizer}) {
      EXPECT_EQ(stateBytes(*(layers[0].*state)()), stateBytes(*(layers[1].*state)()));
    }
  }
}

// Chooses each sample's labels as its active neurons.
class LabelIndex final : public NeuronIndex {
 public:
  // Needs non-null labels with at least output.len ids, since it copies that many without
  // checking.
  void query(const VornVector&, VornVector& output, const VornVector* labels) const final {
    std::copy_n(labels->active_neurons, output.len, output.active_neurons);
  }
  uint64_t queryBytes(uint32_t, uint32_t) const final { return 0; }
  // There is nothing to build, so the choice depends on the labels alone and not on how the
  // weights have moved.
  void buildIndex(const std::vector<float>&, uint32_t, bool) final {}
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) final {}
  void insertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final { summary << "labels"; }
  ar::ArchivePtr toArchive() const final { return nullptr; }
};

// The rows of a wide layer are shared out between threads by their work for
// the update; at any thread count every weight, bias and optimiser state
// ends as the separate updates leave them, bit for bit. Most samples touch
// rows among the first 300, so equal stretches of rows hold far from equal
// work, and its sums round differently in another order. A wide sparse
// output (neuron-major), then a wide sparse input (input-major from the
// third update on).
TEST(FullyConnectedLayer, RowStepsAtAnyThreadCountGiveTheSeparateUpdatesResults) {
  constexpr uint32_t kWide = 4099;
  constexpr uint32_t kNarrow = 9;
  constexpr uint32_t kChosen = 6;
  // Gives six distinct rows, four of them below 300 and two spread over the rest. Sample 1 gives
  // 31, 38, 45 and 52, then 300 + 1501 = 1801 and 300 + 1632 = 1932.
  auto chosenRows = [](int sample) {
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < kChosen; i++) {
      rows.push_back(i < 4 ? (sample * 31 + i * 7) % 300
                           : 300 + (sample * 977 + i * 131) % (kWide - 300));
    }
    return rows;
  };
  // Gives nine values that repeat after five samples; sample 1 starts at 0.1 - 0.37 = -0.27.
  // Decimal fractions like these are inexact in float, so a changed order of additions can show in
  // the last bits.
  auto narrowValues = [](int sample) {
    std::vector<float> values;
    for (uint32_t j = 0; j < kNarrow; j++) {
      values.push_back(0.1F * static_cast<float>(j + 1) - 0.37F * static_cast<float>(sample % 5));
    }
    return values;
  };
  // Holds what training leaves behind. Optimizer state is kept as serialised bytes, so the
  // defaulted comparison covers it exactly.
  struct Result {
    std::vector<float> weights, biases;
    std::string weight_state, bias_state;
    bool operator==(const Result&) const = default;
  };
  const int default_threads = omp_get_max_threads();
  for (bool wide_output : {true, false}) {
    SCOPED_TRACE(wide_output ? "wide sparse output" : "wide sparse input");
    auto train = [&](bool separate, int threads) {
      // The extra half in the sparsity keeps rounding from losing a neuron: 6.5 / 4099 of 4099 is
      // 6.5, which rounds down to 6, while 6 / 4099 might land just below 6.
      FullyConnectedLayer layer =
          wide_output ? makeLayer(kWide, kNarrow, (kChosen + 0.5F) / kWide, "softmax")
                      : makeLayer(kNarrow, kWide, 1.0F, "tanh");
      setParameters(layer);
      if (wide_output) {
        layer.setNeuronIndex(std::make_shared<LabelIndex>());
      }
      std::shared_ptr<OptimizerFactory> factory = AdamFactory::make(0.9F, 0.999F, 1e-7F);
      if (separate) {
        factory = std::make_shared<FixedOrderFactory>(factory);
      }
      layer.initOptimizer(factory, false);
      for (uint32_t step = 1; step <= 4; step++) {
        for (int sample = 0; sample < 50; sample++) {
          // The step shifts the rows, so successive batches touch different sets of rows and state
          // from earlier steps must be carried correctly.
          const std::vector<uint32_t> rows = chosenRows(sample + static_cast<int>(step));
          const std::vector<float> values = narrowValues(sample);
          // The wide side is the output in one case, chosen through the labels, and the input in
          // the other, where the same six rows become input ids with the first six of the nine
          // values.
          Sample input =
              wide_output ? denseSample(values)
                          : sparseSample(
                                rows, std::vector<float>(values.begin(), values.begin() + kChosen));
          Sample output = outputFor(layer, !wide_output);
          VornVector labels = testing::labelVector(rows);
          VornVector in = input.vector();
          VornVector out = output.vector();
          layer.forward(in, out, &labels);
          for (size_t i = 0; i < output.gradients.size(); i++) {
            output.gradients[i] = 0.3F - output.values[i] + 0.01F * static_cast<float>(sample);
          }
          layer.backpropagateInputLayer(in, out);
        }
        // The thread count under test applies to the update alone. Samples run one after another
        // at the default setting, so gradients are gathered in the same order in every run.
        omp_set_num_threads(threads);
        layer.updateParameters(0.01F, step);
        omp_set_num_threads(default_threads);
      }
      // Checked before the result is built, because the weights() call below returns the layer to
      // neuron-major.
      EXPECT_EQ(layer.storedInputMajor(), !wide_output && !separate);
      // The braces evaluate from left to right, so weights() has restored the neuron order before
      // the optimizer state is serialised, and both runs save it in the same layout.
      return Result{layer.weights(), layer.biases(), stateBytes(*layer.weightOptimizer()),
                    stateBytes(*layer.biasOptimizer())};
    };
    // Separate updates on one thread serve as the reference for every thread count tried below.
    const Result separate = train(true, 1);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      EXPECT_TRUE(train(false, threads) == separate);
    }
  }
}

// A dense input reaches an input-major layer through a transposed product,
// which sums in another order: the same results up to rounding.
TEST(FullyConnectedLayer, InputMajorOrderTakesDenseInputs) {
  OrderPair pair(4, 9, "tanh", true, AdamFactory::make(0.9F, 0.999F, 1e-7F));
  FullyConnectedLayer& layer = pair.layer;
  FullyConnectedLayer& reference = pair.reference;
  for (uint32_t step = 1; step <= 4; step++) {
    // Two sparse steps first, since they are what turns the layer input-major; the dense inputs of
    // steps 3 and 4 then meet that order.
    bool dense = step > 2;
    std::vector<float> outputs[2];
    std::vector<float> input_gradients[2];
    FullyConnectedLayer* layers[2] = {&layer, &reference};
    for (int k = 0; k < 2; k++) {
      Sample input = dense ? denseSample({1, -2, 3, 0, 5, 0.5F, -1, 2, 0.25F})
                           : sparseSample({2, 7}, {1.0F, -0.5F});
      Sample output = outputFor(*layers[k], true);
      VornVector in = input.vector();
      VornVector out = output.vector();
      layers[k]->forward(in, out, nullptr);
      outputs[k] = output.values;
      std::fill(output.gradients.begin(), output.gradients.end(), 0.125F);
      layers[k]->backpropagate(in, out);
      input_gradients[k] = input.gradients;
      layers[k]->updateParameters(0.01F, step);
    }
    expectNear(outputs[0], outputs[1], "outputs at step " + std::to_string(step));
    expectNear(input_gradients[0], input_gradients[1], "input gradients");
    // Dense inputs must not turn the layer back, so it stays input-major from step 2 to the end.
    EXPECT_EQ(layer.storedInputMajor(), step >= 2);
  }
  expectNear(layer.weights(), reference.weights(), "weights");
  expectNear(layer.biases(), reference.biases(), "biases");
}

// Gradients gathered but not yet applied survive a change of order.
TEST(FullyConnectedLayer, PendingGradientsSurviveTheReturnToNeuronMajor) {
  OrderPair pair(3, 8, "linear", true, AdamFactory::make(0.9F, 0.999F, 1e-7F));
  FullyConnectedLayer& layer = pair.layer;
  FullyConnectedLayer& reference = pair.reference;
  for (uint32_t step = 1; step <= 3; step++) {
    for (FullyConnectedLayer* l : {&layer, &reference}) {
      // Steps 1 and 2 update and make the layer input-major. The third sample passes step 0, so
      // its gradients wait: 0.25 for input 1 and -0.25 for input 6 in each neuron, and 0.25 for
      // each bias.
      trainOnSample(*l, sparseSample({1, 6}, {1.0F, -1.0F}), 0.25F, step < 3 ? step : 0);
    }
  }
  ASSERT_TRUE(layer.storedInputMajor());
  // This read changes the order while those gradients are pending, so they must move to their
  // neuron-major places rather than be lost.
  EXPECT_EQ(layer.weightGradients(), reference.weightGradients());
  EXPECT_EQ(layer.biasGradients(), reference.biasGradients());
  EXPECT_FALSE(layer.storedInputMajor());
}

// Every way of handing out or replacing the weight arrays, or of giving the
// layer an index, returns it to neuron-major first.
TEST(FullyConnectedLayer, ReturnsToNeuronMajorBeforeItsArraysChangeHands) {
  // The setters put back the values the layer already holds and the other calls leave the weights
  // alone, so after each call the weights must still match the reference.
  const std::vector<std::pair<std::string, std::function<void(FullyConnectedLayer&)>>> calls = {
      {"weights", [](FullyConnectedLayer& l) { l.weights(); }},
      {"weightGradients", [](FullyConnectedLayer& l) { l.weightGradients(); }},
      {"setWeights", [](FullyConnectedLayer& l) { l.setWeights(l.weights().data()); }},
      {"setWeightGradients",
       [](FullyConnectedLayer& l) { l.setWeightGradients(l.weightGradients().data()); }},
      {"setSparsity", [](FullyConnectedLayer& l) { l.setSparsity(0.5F, false, false); }},
      {"setNeuronIndex",
       [](FullyConnectedLayer& l) {
         l.setNeuronIndex(std::make_shared<FixedIndex>(std::vector<uint32_t>{0, 2}));
       }},
      {"initOptimizer",
       [](FullyConnectedLayer& l) {
         l.initOptimizer(AdamFactory::make(0.9F, 0.999F, 1e-7F), /* replace_existing= */ true);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    OrderPair pair(4, 12, "relu", true, AdamFactory::make(0.9F, 0.999F, 1e-7F));
    for (uint32_t step = 1; step <= 2; step++) {
      for (FullyConnectedLayer* l : {&pair.layer, &pair.reference}) {
        trainOnSample(*l, sparseSample({3, 11}, {1.0F, -0.5F}), 0.25F, step);
      }
    }
    // Makes sure the layer is in the other order before the call, as otherwise the check after it
    // would prove nothing.
    ASSERT_TRUE(pair.layer.storedInputMajor());
    call(pair.layer);
    EXPECT_FALSE(pair.layer.storedInputMajor());
    EXPECT_EQ(pair.layer.weights(), pair.reference.weights());
  }
}

// A layer whose arrays are read after every update would be reordered back
// and forth each batch: it stays neuron-major.
TEST(FullyConnectedLayer, StaysNeuronMajorWhenReadAfterEveryUpdate) {
  FullyConnectedLayer layer = makeLayer(3, 8, 1.0F, "relu");
  setParameters(layer);
  layer.initOptimizer(AdamFactory::make(0.9F, 0.999F, 1e-7F), false);
  for (uint32_t step = 1; step <= 4; step++) {
    trainOnSample(layer, sparseSample({2, 5}, {1.0F, 0.5F}), 0.25F, step);
    // The read after each update restarts the count of updates in a row, so it does not reach the
    // second one that would switch the order.
    layer.weightGradients();
    EXPECT_FALSE(layer.storedInputMajor()) << step;
  }
}

}  // namespace
}  // namespace kestrin::vorn
