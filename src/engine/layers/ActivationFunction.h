#pragma once

#include <cstdint>
#include <string>

namespace kestrin::vorn {

// The activation of a fully connected layer. The values are those stored by
// the legacy binary form.
enum class ActivationFunction : uint32_t {
  ReLU = 0,
  Softmax = 1,
  Linear = 2,
  Tanh = 3,
  Sigmoid = 4,
};

// The activation a user names by "relu", "softmax", "linear", "tanh" or
// "sigmoid", in any letter case; any other name is refused.
ActivationFunction activationFunctionFromStr(const std::string& name);

// The display name: "ReLU", "Softmax", "Linear", "Tanh" or "Sigmoid".
std::string activationFunctionToStr(ActivationFunction activation);

}  // namespace kestrin::vorn
