#pragma once

#include <cstdint>

#include "engine/callbacks/LearningRateScheduler.h"

namespace kestrin::vorn::callbacks {

// Rises linearly from `min_lr` over `linear_warmup_steps` steps, then follows
// cosine cycles from `max_lr` down towards `min_lr`; each restart jumps back
// to `max_lr` with a cycle `steps_until_restart_scaling_factor` times longer.
// Counts its own steps, which run on across epochs even when it steps per
// batch.
class CosineAnnealingWarmRestart final : public LearningRateScheduler {
 public:
  // Fails with std::invalid_argument when min_lr is not below max_lr, or for
  // a cycle length or scaling factor of 0.
  CosineAnnealingWarmRestart(float min_lr, float max_lr, uint32_t steps_until_restart,
                             uint32_t linear_warmup_steps = 0,
                             uint32_t steps_until_restart_scaling_factor = 1,
                             bool batch_level_steps = true);

  // Ignores both arguments.
  float nextLearningRate(uint32_t step, float learning_rate) final;

 private:
  float warmupRate();
  float cosineRate();

  float _min_lr;
  float _max_lr;
  uint32_t _current_step = 0;
  uint32_t _steps_until_restart;
  uint32_t _steps_until_restart_scaling_factor;
  uint32_t _linear_warmup_steps;
};

}  // namespace kestrin::vorn::callbacks
