#pragma once

#include <functional>

#include "engine/callbacks/Callback.h"

namespace kestrin::vorn::callbacks {

// Tells its owner that a training call ended on a stop request: at an epoch's
// end, once the stop flag is set (by another callback or the trainer), it
// calls the function. Appended last, it sees what every other callback did.
class LambdaOnStoppedCallback final : public Callback {
 public:
  explicit LambdaOnStoppedCallback(std::function<void()> on_stopped);

  void onEpochEnd() final;

 private:
  std::function<void()> _on_stopped;
};

}  // namespace kestrin::vorn::callbacks
