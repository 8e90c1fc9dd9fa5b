/*
 * Watches one metric at each epoch end and lowers the shared learning rate when it stalls. Two
 * countdowns drive this: patience shrinks with each epoch that brings no improvement, and cooldown
 * holds patience at its full value while it runs. A decay refills both.
 */
#include "engine/callbacks/ReduceLROnPlateau.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kestrin::vorn::callbacks {

namespace {

void checkArguments(uint32_t patience, float decay_factor, float threshold) {
  // A patience of 0 would wrap the unsigned countdown at the first epoch without improvement.
  if (patience == 0) {
    throw std::invalid_argument("Patience must be > 0.");
  }
  if (decay_factor <= 0 || decay_factor >= 1) {
    throw std::invalid_argument("Decay factor must be in the range (0, 1).");
  }
  if (threshold < 0) {
    throw std::invalid_argument("Threshold must be >= 0.");
  }
}

}  // namespace

ReduceLROnPlateau::ReduceLROnPlateau(std::string metric, uint32_t patience, uint32_t cooldown,
                                     float decay_factor, float threshold, bool relative_threshold,
                                     bool maximize, float min_lr)
    : _metric(std::move(metric)),
      _patience(patience),
      _cooldown(cooldown),
      _decay_factor(decay_factor),
      _threshold(threshold),
      _relative_threshold(relative_threshold),
      _maximize(maximize),
      _min_lr(min_lr),
      _remaining_patience(patience),
      _remaining_cooldown(cooldown),
      _best_metric(maximize ? 0.0F : std::numeric_limits<float>::max()) {
  checkArguments(patience, decay_factor, threshold);
}

void ReduceLROnPlateau::onEpochEnd() {
  const float value = lastValueOf(_metric);
  TrainState& state = trainState();

  if (isImprovement(value)) {
    _best_metric = value;
    _remaining_patience = _patience;
  } else {
    _remaining_patience--;
  }

  // Cooldown epochs still update the best value but cannot use up patience. With patience 2 and
  // cooldown 1, three epochs without improvement decay the rate at the third.
  if (_remaining_cooldown != 0) {
    _remaining_cooldown--;
    _remaining_patience = _patience;
  }

  if (_remaining_patience == 0) {
    state.learning_rate = std::max(_min_lr, _decay_factor * state.learning_rate);
    _remaining_patience = _patience;
    _remaining_cooldown = _cooldown;
  }

  // Recorded after any decay, so this epoch's entry already shows the reduced rate.
  history()["learning_rate"].push_back(state.learning_rate);
}

bool ReduceLROnPlateau::isImprovement(float value) const {
  if (_maximize) {
    return _relative_threshold ? value > (_threshold + 1.0F) * _best_metric
                               : value > _best_metric + _threshold;
  }
  return _relative_threshold ? value < (1.0F - _threshold) * _best_metric
                             : value < _best_metric - _threshold;
}

}  // namespace kestrin::vorn::callbacks
