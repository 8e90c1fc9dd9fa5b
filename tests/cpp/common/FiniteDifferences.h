#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "engine/Computation.h"
#include "engine/ops/Op.h"

namespace kestrin::testing {

struct FiniteDifferenceOptions {
  double step = 1e-2;
  // Allowed difference, relative to the larger of 1 and the numeric slope.
  double tolerance = 2e-3;
  // Applied to each output value before it enters the objective: the
  // inverse of an activation whose derivative the op leaves to the loss.
  std::function<double(double)> output_transform = [](double y) { return y; };
};

namespace detail {

inline std::vector<vorn::TensorPtr> inputTensorsWithGradients(
    const vorn::ComputationPtr& computation) {
  std::vector<vorn::TensorPtr> tensors;
  std::set<vorn::Tensor*> seen;
  for (const auto& input : computation->inputs()) {
    const auto& tensor = input->tensor();
    if (tensor->gradientsPtr() != nullptr && seen.insert(tensor.get()).second) {
      tensors.push_back(tensor);
    }
  }
  return tensors;
}

inline void zeroGradients(const vorn::TensorPtr& tensor) {
  for (size_t sample = 0; sample < tensor->batchSize(); sample++) {
    tensor->getVector(sample).zeroOutGradients();
  }
}

// Each output entry's gradient, drawn once in (-1, 1) from a fixed seed.
inline void setOutputGradients(const vorn::ComputationPtr& computation, uint32_t seed) {
  std::mt19937 engine(seed);
  const auto& output = computation->tensor();
  for (size_t sample = 0; sample < output->batchSize(); sample++) {
    VornVector& vector = output->getVector(sample);
    for (uint32_t p = 0; p < vector.len; p++) {
      vector.gradients[p] = static_cast<float>(std::ldexp(static_cast<double>(engine()), -31) - 1);
    }
  }
}

inline std::vector<std::vector<float>> gradientsBySample(const vorn::TensorPtr& tensor) {
  std::vector<std::vector<float>> gradients;
  for (size_t sample = 0; sample < tensor->batchSize(); sample++) {
    const VornVector& vector = tensor->getVector(sample);
    gradients.emplace_back(vector.gradients, vector.gradients + vector.len);
  }
  return gradients;
}

}  // namespace detail

// Checks the gradients that one backward pass of `computation` leaves on its
// inputs' tensors and on its op's parameter gradients against central
// differences of sum(g * transform(y)) over every sample and output entry,
// g being fixed output gradients. The inputs' tensors must be installed and
// the computation's own tensor allocated; the op's parameter gradients must
// be sized (initOptimizer). Inputs without gradients are not checked.
inline void expectGradientsMatchFiniteDifferences(const vorn::ComputationPtr& computation,
                                                  const FiniteDifferenceOptions& options = {}) {
  const auto& output = computation->tensor();
  const size_t batch_size = output->batchSize();
  detail::setOutputGradients(computation, 0x5eed);

  auto objective = [&](size_t sample) {
    computation->forward(sample, true);
    const VornVector& vector = output->getVector(sample);
    double sum = 0;
    for (uint32_t p = 0; p < vector.len; p++) {
      sum += vector.gradients[p] * options.output_transform(vector.activations[p]);
    }
    return sum;
  };
  auto total = [&] {
    double sum = 0;
    for (size_t sample = 0; sample < batch_size; sample++) {
      sum += objective(sample);
    }
    return sum;
  };
  // Perturbs one value both ways and restores it.
  auto slope = [&](float& value, const std::function<double()>& measure) {
    const float original = value;
    value = static_cast<float>(original + options.step);
    double up = measure();
    value = static_cast<float>(original - options.step);
    double down = measure();
    value = original;
    return (up - down) / (2 * options.step);
  };
  auto expectClose = [&](double analytic, double numeric) {
    return std::abs(analytic - numeric) <= options.tolerance * std::max(1.0, std::abs(numeric));
  };

  auto inputs = detail::inputTensorsWithGradients(computation);
  for (const auto& tensor : inputs) {
    detail::zeroGradients(tensor);
  }
  auto parameters = computation->op()->parameters();
  auto parameter_gradients = computation->op()->gradients();
  for (auto* gradients : parameter_gradients) {
    std::fill(gradients->begin(), gradients->end(), 0.0F);
  }
  for (size_t sample = 0; sample < batch_size; sample++) {
    computation->forward(sample, true);
  }
  for (size_t sample = 0; sample < batch_size; sample++) {
    computation->backpropagate(sample);
  }

  for (size_t i = 0; i < inputs.size(); i++) {
    auto analytic = detail::gradientsBySample(inputs[i]);
    for (size_t sample = 0; sample < batch_size; sample++) {
      VornVector& vector = inputs[i]->getVector(sample);
      for (uint32_t p = 0; p < vector.len; p++) {
        double numeric = slope(vector.activations[p], [&] { return objective(sample); });
        EXPECT_PRED2(expectClose, analytic[sample][p], numeric)
            << "input " << i << ", sample " << sample << ", entry " << p;
      }
    }
  }
  // Asked for again: ops that defer their gradient additions apply them
  // when the gradients are asked for.
  parameter_gradients = computation->op()->gradients();
  for (size_t i = 0; i < parameters.size(); i++) {
    std::vector<float> analytic = *parameter_gradients[i];
    for (size_t p = 0; p < parameters[i]->size(); p++) {
      double numeric = slope((*parameters[i])[p], total);
      EXPECT_PRED2(expectClose, analytic[p], numeric) << "parameter " << i << ", entry " << p;
    }
  }
}

// Runs `first` and `second`, which share at least one input, backward alone
// and together, and expects every shared input's gradients from the joint
// pass to be the sums of those from the lone passes.
inline void expectInputGradientsAddUp(const vorn::ComputationPtr& first,
                                      const vorn::ComputationPtr& second) {
  std::vector<vorn::TensorPtr> shared;
  for (const auto& tensor : detail::inputTensorsWithGradients(first)) {
    for (const auto& other : detail::inputTensorsWithGradients(second)) {
      if (tensor == other) {
        shared.push_back(tensor);
      }
    }
  }
  ASSERT_FALSE(shared.empty());
  detail::setOutputGradients(first, 1);
  detail::setOutputGradients(second, 2);

  auto run = [&](const std::vector<vorn::ComputationPtr>& computations) {
    for (const auto& tensor : shared) {
      detail::zeroGradients(tensor);
    }
    for (const auto& computation : computations) {
      for (size_t sample = 0; sample < computation->tensor()->batchSize(); sample++) {
        computation->forward(sample, true);
        computation->backpropagate(sample);
      }
    }
    std::vector<std::vector<std::vector<float>>> gradients;
    for (const auto& tensor : shared) {
      gradients.push_back(detail::gradientsBySample(tensor));
    }
    return gradients;
  };
  auto alone_first = run({first});
  auto alone_second = run({second});
  auto together = run({first, second});
  for (size_t t = 0; t < shared.size(); t++) {
    for (size_t sample = 0; sample < together[t].size(); sample++) {
      for (size_t p = 0; p < together[t][sample].size(); p++) {
        float sum = alone_first[t][sample][p] + alone_second[t][sample][p];
        // Only the order of the float additions differs.
        EXPECT_NEAR(together[t][sample][p], sum, 1e-5F * std::max(1.0F, std::abs(sum)))
            << "input " << t << ", sample " << sample << ", entry " << p;
      }
    }
  }
}

}  // namespace kestrin::testing
