/*
 * Converts activation functions to and from text and stored numbers, and applies them to dense
 * arrays. A forward pass calls applyActivation on a layer's values in place; the backward pass
 * hands the resulting outputs to applyActivationGradient, which scales the gradients in place.
 * ReLU and the largest-value and scaling steps of softmax go through the vector kernels, the rest
 * through plain loops. No state is kept between calls.
 */
#include "engine/ActivationFunction.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/kernels/VectorKernels.h"
#include "utils/Ascii.h"

namespace kestrin::vorn {

ActivationFunction activationFunctionFromStr(const std::string& name) {
  std::string lower = ascii::toLower(name);
  if (lower == "relu") {
    return ActivationFunction::ReLU;
  }
  if (lower == "softmax") {
    return ActivationFunction::Softmax;
  }
  if (lower == "linear") {
    return ActivationFunction::Linear;
  }
  if (lower == "tanh") {
    return ActivationFunction::Tanh;
  }
  if (lower == "sigmoid") {
    return ActivationFunction::Sigmoid;
  }
  throw std::invalid_argument(
      "'" + name +
      "' is not a valid activation function. Supported activation functions: "
      "'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

std::string activationFunctionToStr(ActivationFunction activation) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return "ReLU";
    case ActivationFunction::Softmax:
      return "Softmax";
    case ActivationFunction::Linear:
      return "Linear";
    case ActivationFunction::Tanh:
      return "Tanh";
    case ActivationFunction::Sigmoid:
      return "Sigmoid";
  }
  // Reached only with a value outside the enum, since each enumerator returns above.
  throw std::logic_error("Invalid activation function passed to activationFunctionToStr.");
}

ActivationFunction activationFunctionFromId(uint32_t id) {
  // Sigmoid has the largest stored value, 4, so 0 to 4 pass and 5 is refused. A new enumerator
  // placed after it must take over this bound.
  if (id > static_cast<uint32_t>(ActivationFunction::Sigmoid)) {
    throw std::runtime_error("Corrupt archive: unknown activation function " + std::to_string(id) +
                             ".");
  }
  return static_cast<ActivationFunction>(id);
}

void applyActivation(ActivationFunction activation, float* values, size_t n) {
  switch (activation) {
    case ActivationFunction::ReLU:
      vector_kernels::relu(values, n);
      return;
    case ActivationFunction::Softmax: {
      if (n == 0) {
        return;
      }
      // After the shift the largest value becomes exp(0) = 1, so nothing overflows: {1000, 999}
      // gives 1 and 0.368, then about 0.731 and 0.269 after scaling.
      float max = vector_kernels::maxValue(values, n);
      float sum = 0.0F;
      for (size_t k = 0; k < n; k++) {
        values[k] = std::exp(values[k] - max);
        sum += values[k];
      }
      float scale = 1.0F / (sum + 1e-7F);
      vector_kernels::scale(values, scale, n);
      return;
    }
    case ActivationFunction::Linear:
      return;
    case ActivationFunction::Tanh:
      for (size_t k = 0; k < n; k++) {
        values[k] = std::tanh(values[k]);
      }
      return;
    case ActivationFunction::Sigmoid:
      for (size_t k = 0; k < n; k++) {
        // For a very negative value the exponential becomes infinite and the quotient 0, not NaN.
        values[k] = 1.0F / (std::exp(-values[k]) + 1.0F);
      }
      return;
  }
}

void applyActivationGradient(ActivationFunction activation, float* gradients,
                             const float* activations, size_t n) {
  switch (activation) {
    case ActivationFunction::ReLU:
      // Half the outputs of a layer are 0, in no order a branch could guess.
      vector_kernels::reluGradient(gradients, activations, n);
      return;
    case ActivationFunction::Tanh:
      for (size_t k = 0; k < n; k++) {
        // The derivative comes from the output alone: an output of 0.5 gives the factor 0.75.
        gradients[k] *= activationGradientFactor(activation, activations[k]);
      }
      return;
    default:
      return;
  }
}

}  // namespace kestrin::vorn
