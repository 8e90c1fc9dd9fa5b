#pragma once

#include <cmath>

namespace kestrin::vorn {

// The element-wise rules of the activation ops. The derivative is taken from
// the output value, so the backward pass needs nothing kept from the forward
// pass. The label names the op in summaries and archives, and lower-cased it
// prefixes default names.

struct ReluImpl {
  static constexpr const char* kLabel = "ReLU";

  // Written as a comparison against 0 so that a NaN passes unchanged.
  static float forward(float x) { return x < 0 ? 0.0F : x; }

  // An output of exactly 0 passes no gradient.
  static float derivativeFromOutput(float y) { return y > 0 ? 1.0F : 0.0F; }
};

struct TanhImpl {
  static constexpr const char* kLabel = "Tanh";

  static float forward(float x) { return std::tanh(x); }

  static float derivativeFromOutput(float y) { return 1.0F - y * y; }
};

}  // namespace kestrin::vorn
