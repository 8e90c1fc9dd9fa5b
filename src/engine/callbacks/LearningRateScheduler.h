#pragma once

#include <cstdint>

#include "engine/callbacks/Callback.h"

namespace kestrin::vorn::callbacks {

// A learning-rate schedule that sets the rate before every epoch, counting
// epochs over the callback's whole life, or, with `batch_level_steps`,
// before every batch, counting batches from the start of each epoch.
class LearningRateScheduler : public Callback {
 public:
  void onEpochBegin() final;
  void onBatchBegin() final;

  // The rate for step `step`, given the rate in force.
  virtual float nextLearningRate(uint32_t step, float learning_rate) = 0;

 protected:
  explicit LearningRateScheduler(bool batch_level_steps) : _batch_level_steps(batch_level_steps) {}

 private:
  uint32_t _epoch_count = 0;
  uint32_t _batch_count = 0;
  bool _batch_level_steps;
};

}  // namespace kestrin::vorn::callbacks
