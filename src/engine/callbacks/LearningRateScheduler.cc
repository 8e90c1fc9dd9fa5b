/*
 * Passes a step number and the rate in force to the subclass and stores its answer for the next
 * update.
 */
#include "engine/callbacks/LearningRateScheduler.h"

namespace kestrin::vorn::callbacks {

void LearningRateScheduler::onEpochBegin() {
  _batch_count = 0;
  if (!_batch_level_steps) {
    TrainState& state = trainState();
    state.learning_rate = nextLearningRate(_epoch_count, state.learning_rate);
  }
  // Raised after use, so the first epoch is step 0.
  _epoch_count++;
}

void LearningRateScheduler::onBatchBegin() {
  if (_batch_level_steps) {
    TrainState& state = trainState();
    state.learning_rate = nextLearningRate(_batch_count, state.learning_rate);
  }
  _batch_count++;
}

}  // namespace kestrin::vorn::callbacks
