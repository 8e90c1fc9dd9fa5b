/*
 * Checks the conversion of activation functions to and from names and numeric ids, and the
 * arithmetic of applying them in place and of their gradient factors.
 */
#include "engine/ActivationFunction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;

TEST(ActivationFunction, ParsesAnyCaseAndWritesDisplayNames) {
  // Ids 0 to 4 are the valid ones, so 5 is the first refused below.
  for (uint32_t id = 0; id < 5; id++) {
    ActivationFunction activation = activationFunctionFromId(id);
    std::string name = activationFunctionToStr(activation);
    EXPECT_EQ(activationFunctionFromStr(name), activation) << name;
  }
  EXPECT_EQ(activationFunctionToStr(activationFunctionFromStr("sOfTmAx")), "Softmax");
  expectError<std::logic_error>([] { activationFunctionToStr(static_cast<ActivationFunction>(5)); },
                                "Invalid activation function passed to activationFunctionToStr.");
  expectError<std::runtime_error>([] { activationFunctionFromId(5); },
                                  "Corrupt archive: unknown activation function 5.");
  expectError<std::invalid_argument>(
      [] { activationFunctionFromStr("average"); },
      "'average' is not a valid activation function. Supported activation "
      "functions: 'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

TEST(ActivationFunction, AppliesAndDifferentiates) {
  std::vector<float> values = {-1.0F, 0.0F, 2.0F};
  applyActivation(ActivationFunction::ReLU, values.data(), values.size());
  EXPECT_EQ(values, (std::vector<float>{0.0F, 0.0F, 2.0F}));
  EXPECT_EQ(activationGradientFactor(ActivationFunction::ReLU, 0.0F), 0.0F);
  EXPECT_EQ(activationGradientFactor(ActivationFunction::ReLU, 2.0F), 1.0F);
  // The argument is the activation's output: for tanh the factor is 1 - 0.5 * 0.5 = 0.75.
  // Sigmoid's factor is 1 here, not 0.5 * (1 - 0.5) = 0.25.
  EXPECT_FLOAT_EQ(activationGradientFactor(ActivationFunction::Tanh, 0.5F), 0.75F);
  EXPECT_EQ(activationGradientFactor(ActivationFunction::Sigmoid, 0.5F), 1.0F);

  std::vector<float> logits = {1.0F, 3.0F};
  applyActivation(ActivationFunction::Softmax, logits.data(), logits.size());
  // Dividing e^1 / (e^1 + e^3) by e^3 above and below gives e^-2 / (1 + e^-2), about 0.119.
  float e = std::exp(-2.0F);
  EXPECT_FLOAT_EQ(logits[0], e / (1.0F + e));
  EXPECT_FLOAT_EQ(logits[0] + logits[1], 1.0F);
}

}  // namespace
}  // namespace kestrin::vorn
