#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/Tensor.h"
#include "engine/layers/FullyConnectedLayer.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "utils/ParallelLoop.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {
namespace {

constexpr uint32_t kClasses = 10000;
constexpr uint32_t kInputDim = 48;
constexpr float kSparsity = 0.01F;
constexpr uint32_t kBatchSize = 250;

// Every class is a random direction; its samples are that direction plus
// noise.
struct Task {
  std::vector<float> prototypes;
  std::mt19937 generator{5};

  Task() : prototypes(size_t(kClasses) * kInputDim) {
    random::NormalDistribution<float> normal(0.0F, 1.0F);
    for (float& value : prototypes) {
      value = normal(generator);
    }
  }

  // Row-major samples of the given classes.
  std::vector<float> samples(const std::vector<uint32_t>& classes) {
    random::NormalDistribution<float> noise(0.0F, 0.3F);
    std::vector<float> values(classes.size() * kInputDim);
    for (size_t i = 0; i < classes.size(); i++) {
      for (uint32_t j = 0; j < kInputDim; j++) {
        values[i * kInputDim + j] =
            prototypes[size_t(classes[i]) * kInputDim + j] + noise(generator);
      }
    }
    return values;
  }
};

VornVector view(std::vector<float>& values, size_t i) {
  return VornVector(nullptr, values.data() + i * kInputDim, nullptr, kInputDim);
}

// One pass over the classes in shuffled order: softmax cross-entropy on the
// active neurons, the true class among them, as a loss would write it.
void trainEpoch(FullyConnectedLayer& layer, Task& task, uint32_t& step) {
  std::vector<uint32_t> order(kClasses);
  for (uint32_t c = 0; c < kClasses; c++) {
    order[c] = c;
  }
  random::shuffle(order.begin(), order.end(), task.generator);
  auto outputs = Tensor::sparse(kBatchSize, kClasses, layer.sparseDim());
  for (uint32_t first = 0; first < kClasses; first += kBatchSize) {
    std::vector<uint32_t> classes(order.begin() + first, order.begin() + first + kBatchSize);
    std::vector<float> inputs = task.samples(classes);
    parallel::forEach(kBatchSize, [&](size_t i) {
      VornVector input = view(inputs, i);
      VornVector& output = outputs->getVector(i);
      VornVector label = VornVector::singleElementSparseVector(classes[i], 1.0F);
      layer.forward(input, output, &label);
      for (uint32_t k = 0; k < output.len; k++) {
        float target = output.active_neurons[k] == classes[i] ? 1.0F : 0.0F;
        output.gradients[k] = (target - output.activations[k]) / kBatchSize;
      }
      layer.backpropagateInputLayer(input, output);
    });
    layer.updateParameters(0.01F, ++step);
    if (step % 8 == 0) {
      layer.rebuildHashTables();
    }
  }
}

// The share of fresh samples whose best active neuron, chosen by the index
// alone, is their class.
double precisionAtOne(FullyConnectedLayer& layer, Task& task, uint32_t samples) {
  std::vector<uint32_t> classes(samples);
  for (uint32_t& c : classes) {
    c = random::uniformInt<uint32_t>(task.generator, 0, kClasses - 1);
  }
  std::vector<float> inputs = task.samples(classes);
  auto outputs = Tensor::sparse(samples, kClasses, layer.sparseDim());
  std::vector<uint8_t> hits(samples, 0);
  parallel::forEach(samples, [&](size_t i) {
    VornVector input = view(inputs, i);
    layer.forward(input, outputs->getVector(i), nullptr);
    hits[i] = outputs->getVector(i).getHighestActivationId() == classes[i] ? 1 : 0;
  });
  return static_cast<double>(std::count(hits.begin(), hits.end(), 1)) / samples;
}

// A layer computing 1 in 100 outputs learns 10000 classes from three passes
// over one sample each, and then finds the class among its active neurons
// without being told the label.
TEST(FullyConnectedLearning, SparseLayerLearnsExtremeClassification) {
  set_seed(11);
  FullyConnectedLayer layer(FullyConnectedLayerConfig(kClasses, kSparsity, "softmax",
                                                      std::make_shared<DWTASamplingConfig>(
                                                          40, 4, 12, 8, 8, std::nullopt)),
                            kInputDim, false, true);
  layer.initOptimizer(std::make_shared<AdamFactory>(0.9F, 0.999F, 1e-7F), false);
  Task task;
  uint32_t step = 0;
  for (int epoch = 0; epoch < 3; epoch++) {
    trainEpoch(layer, task, step);
  }
  layer.reconstructHashFunctions();
  EXPECT_GT(precisionAtOne(layer, task, 1000), 0.5);
}

}  // namespace
}  // namespace kestrin::vorn
