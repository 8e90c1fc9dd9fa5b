/*
 * Converts between activation names and the ActivationFunction enum, ignoring letter case on the
 * way in and giving a fixed display form on the way out.
 */
#include "engine/layers/ActivationFunction.h"

#include <stdexcept>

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
  // Quotes the name as the user wrote it, not the lowered copy.
  throw std::invalid_argument("'" + name +
                              "' is not a valid activation function. Supported activation "
                              "functions: 'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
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
  // Reached only by a value outside the enumerators, such as one cast from an integer. Without a
  // default case, compilers can warn when a new enumerator is not handled.
  throw std::logic_error("Invalid activation function passed to activationFunctionToStr.");
}

}  // namespace kestrin::vorn
