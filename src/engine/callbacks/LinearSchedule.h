#pragma once

#include <cstdint>

#include "engine/callbacks/LearningRateScheduler.h"

namespace kestrin::vorn::callbacks {

// Scales the rate L in force at step 0 by `start_factor`, then moves it by
// equal steps to L * `end_factor` at step `total_iters`, and leaves it alone
// afterwards.
class LinearSchedule final : public LearningRateScheduler {
 public:
  explicit LinearSchedule(float start_factor = 1.0F, float end_factor = 0.3333333333333333F,
                          uint32_t total_iters = 5, bool batch_level_steps = false);

  float nextLearningRate(uint32_t step, float learning_rate) final;

 private:
  float _start_factor;
  float _end_factor;
  float _step_increment = 0.0F;
  uint32_t _total_iters;
};

}  // namespace kestrin::vorn::callbacks
