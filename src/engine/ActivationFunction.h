#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin::vorn {

// The activation a layer applies to its outputs. The values are stored in
// legacy model files.
enum class ActivationFunction : uint32_t {
  ReLU = 0,
  Softmax = 1,
  Linear = 2,
  Tanh = 3,
  Sigmoid = 4,
};

// "relu", "softmax", "linear", "tanh" or "sigmoid" in any letter case.
ActivationFunction activationFunctionFromStr(const std::string& name);

// "ReLU", "Softmax", "Linear", "Tanh" or "Sigmoid", the names summaries and
// archives carry; `activationFunctionFromStr` accepts them back.
std::string activationFunctionToStr(ActivationFunction activation);

// The activation of a stored 32-bit value, refusing one no activation has
// (a corrupt file).
ActivationFunction activationFunctionFromId(uint32_t id);

// Applies the activation in place to one dense sample of `n` values. Softmax
// shifts by the largest value, so that no sample underflows to all zeros.
void applyActivation(ActivationFunction activation, float* values, size_t n);

// The factor back-propagation multiplies an output's gradient by, given the
// output's activation. It is 1 for softmax and sigmoid: the cross-entropy
// losses write the gradient with respect to the value before the activation.
inline float activationGradientFactor(ActivationFunction activation, float output) {
  switch (activation) {
    case ActivationFunction::ReLU:
      return output > 0.0F ? 1.0F : 0.0F;
    case ActivationFunction::Tanh:
      return 1.0F - output * output;
    default:
      return 1.0F;
  }
}

// Multiplies each of a dense sample's `n` gradients by its factor.
void applyActivationGradient(ActivationFunction activation, float* gradients,
                             const float* activations, size_t n);

}  // namespace kestrin::vorn
