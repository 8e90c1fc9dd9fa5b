#pragma once

#include <cstdint>
#include <vector>

#include "engine/callbacks/LearningRateScheduler.h"

namespace kestrin::vorn::callbacks {

// Multiplies the rate by `gamma` at every step listed in `milestones`, which
// need no order; a repeated milestone acts once.
class MultiStepLR final : public LearningRateScheduler {
 public:
  MultiStepLR(float gamma, std::vector<uint32_t> milestones, bool batch_level_steps = false);

  float nextLearningRate(uint32_t step, float learning_rate) final;

 private:
  float _gamma;
  std::vector<uint32_t> _milestones;
};

}  // namespace kestrin::vorn::callbacks
