#pragma once

#include <string>

#include "engine/callbacks/Callback.h"

namespace kestrin::vorn::callbacks {

// Requests a stop after the first epoch whose value of the watched history
// series reaches `threshold`: rises to it with `maximize`, falls to it
// without. With `freeze_hash_tables` the model's hash tables are frozen when
// training begins.
class Overfitting final : public Callback {
 public:
  explicit Overfitting(std::string metric, float threshold = 0.97F, bool freeze_hash_tables = true,
                       bool maximize = true);

  void onTrainBegin() final;
  void onEpochEnd() final;

 private:
  std::string _metric;
  float _threshold;
  bool _maximize;
  bool _freeze_hash_tables;
};

}  // namespace kestrin::vorn::callbacks
