#pragma once

#include <vector>

#include <cereal/types/vector.hpp>

namespace kestrin::vorn {

// The per-parameter optimiser record of the older binary model format, which
// models stored as a std::optional of it (a flag byte, 0 when present).
// `Adam::fromOldOptimizer` turns it into Adam state.
struct LegacyOptimizerState {
  std::vector<float> momentum;
  // Stored between the two moments and never used.
  std::vector<float> ignored;
  std::vector<float> velocity;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(momentum, ignored, velocity);
  }
};

}  // namespace kestrin::vorn
