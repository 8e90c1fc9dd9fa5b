/*
 * Adds a fixed increment, worked out at step 0, to whatever rate is in force at each later step up
 * to the last.
 */
#include "engine/callbacks/LinearSchedule.h"

namespace kestrin::vorn::callbacks {

LinearSchedule::LinearSchedule(float start_factor, float end_factor, uint32_t total_iters,
                               bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps),
      _start_factor(start_factor),
      _end_factor(end_factor),
      _total_iters(total_iters) {}

float LinearSchedule::nextLearningRate(uint32_t step, float learning_rate) {
  if (step == 0) {
    // Without later steps there is no increment to spread.
    if (_total_iters != 0) {
      // For a rate of 0.1, factors 1 and 0.5 and 5 steps this is -0.01, giving 0.05 at step 5.
      _step_increment =
          (_end_factor - _start_factor) * learning_rate / static_cast<float>(_total_iters);
    }
    return learning_rate * _start_factor;
  }
  if (step <= _total_iters) {
    return learning_rate + _step_increment;
  }
  return learning_rate;
}

}  // namespace kestrin::vorn::callbacks
