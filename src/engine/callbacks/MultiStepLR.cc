/*
 * Scales the rate in force at listed steps, so the factors compound: gamma 0.5 with milestones 2
 * and 4 takes 1 to 0.5, then 0.25.
 */
#include "engine/callbacks/MultiStepLR.h"

#include <algorithm>
#include <utility>

namespace kestrin::vorn::callbacks {

MultiStepLR::MultiStepLR(float gamma, std::vector<uint32_t> milestones, bool batch_level_steps)
    : LearningRateScheduler(batch_level_steps), _gamma(gamma), _milestones(std::move(milestones)) {}

float MultiStepLR::nextLearningRate(uint32_t step, float learning_rate) {
  if (std::find(_milestones.begin(), _milestones.end(), step) != _milestones.end()) {
    return learning_rate * _gamma;
  }
  return learning_rate;
}

}  // namespace kestrin::vorn::callbacks
