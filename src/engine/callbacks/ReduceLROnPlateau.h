#pragma once

#include <cstdint>
#include <string>

#include "engine/callbacks/Callback.h"

namespace kestrin::vorn::callbacks {

// Decays the learning rate by `decay_factor` (never below `min_lr`) once the
// watched history series has gone `patience` epochs without improving by
// `threshold`, relative to the best value or absolute, and then rests for
// `cooldown` epochs, which also follow construction. Appends the rate in
// force to "learning_rate" at every epoch end.
class ReduceLROnPlateau final : public Callback {
 public:
  // Fails with std::invalid_argument for a patience of 0, a decay factor
  // outside (0, 1) or a negative threshold.
  explicit ReduceLROnPlateau(std::string metric, uint32_t patience = 10, uint32_t cooldown = 0,
                             float decay_factor = 0.1F, float threshold = 0.001F,
                             bool relative_threshold = true, bool maximize = true,
                             float min_lr = 0.0F);

  void onEpochEnd() final;

 private:
  bool isImprovement(float value) const;

  std::string _metric;
  uint32_t _patience;
  uint32_t _cooldown;
  float _decay_factor;
  float _threshold;
  bool _relative_threshold;
  bool _maximize;
  float _min_lr;
  uint32_t _remaining_patience;
  uint32_t _remaining_cooldown;
  float _best_metric;
};

}  // namespace kestrin::vorn::callbacks
