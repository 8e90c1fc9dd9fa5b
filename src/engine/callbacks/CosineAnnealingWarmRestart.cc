/*
 * Computes a learning rate from the schedule's own step counter, first along a linear warm-up and
 * then along repeated cosine cycles. Both phases share that counter, which returns to 0 at the end
 * of the warm-up and of each cycle. Every call advances the schedule by one step, so asking for a
 * rate twice skips one.
 */
#include "engine/callbacks/CosineAnnealingWarmRestart.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kestrin::vorn::callbacks {

namespace {

constexpr double kPi = 3.141592653589793;

void checkArguments(float min_lr, float max_lr, uint32_t steps_until_restart,
                    uint32_t steps_until_restart_scaling_factor) {
  if (min_lr >= max_lr) {
    throw std::invalid_argument("max lr should be greater than min lr in Cosine LR schedule.");
  }
  if (steps_until_restart == 0 || steps_until_restart_scaling_factor == 0) {
    throw std::invalid_argument(
        "steps_until_restart and steps_until_restart_scaling_factor must be nonzero.");
  }
}

}  // namespace

CosineAnnealingWarmRestart::CosineAnnealingWarmRestart(float min_lr, float max_lr,
                                                       uint32_t steps_until_restart,
                                                       uint32_t linear_warmup_steps,
                                                       uint32_t steps_until_restart_scaling_factor,
                                                       bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      _min_lr(min_lr),
      _max_lr(max_lr),
      _steps_until_restart(steps_until_restart),
      _steps_until_restart_scaling_factor(steps_until_restart_scaling_factor),
      _linear_warmup_steps(linear_warmup_steps) {
  checkArguments(min_lr, max_lr, steps_until_restart, steps_until_restart_scaling_factor);
}

float CosineAnnealingWarmRestart::nextLearningRate(uint32_t /* step */, float /* learning_rate */) {
  return _linear_warmup_steps != 0 ? warmupRate() : cosineRate();
}

// With rates 0 to 1 and 4 warm-up steps it returns 0, 0.25, 0.5 and 0.75; the maximum itself comes
// from the first cosine step.
float CosineAnnealingWarmRestart::warmupRate() {
  const float rate = ((_max_lr - _min_lr) * static_cast<float>(_current_step)) /
                         static_cast<float>(_linear_warmup_steps) +
                     _min_lr;
  _current_step++;
  if (_current_step == _linear_warmup_steps) {
    // A length of 0 marks the warm-up as over and sends later calls to the cosine phase.
    _linear_warmup_steps = 0;
    _current_step = 0;
  }
  return rate;
}

// With rates 0 to 1 and a cycle of 4 it returns 1, about 0.854, 0.5 and about 0.146, then restarts
// at 1 without having reached the minimum.
float CosineAnnealingWarmRestart::cosineRate() {
  const float progress =
      static_cast<float>(_current_step) / static_cast<float>(_steps_until_restart);
  const auto cosine = static_cast<float>(1.0 + std::cos(kPi * progress));
  const float rate = (_max_lr - _min_lr) * 0.5F * cosine + _min_lr;
  _current_step++;
  // A cycle of 4 with scaling factor 2 is followed by cycles of 8 and 16 steps.
  if (_current_step == _steps_until_restart) {
    _current_step = 0;
    // Saturates rather than wrapping to a shorter (or empty) cycle.
    const uint64_t next = uint64_t{_steps_until_restart} * _steps_until_restart_scaling_factor;
    _steps_until_restart =
        static_cast<uint32_t>(std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
  }
  return rate;
}

}  // namespace kestrin::vorn::callbacks
