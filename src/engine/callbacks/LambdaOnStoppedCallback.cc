/*
 * Polls the shared stop flag at each epoch end and runs the stored function if it is set, without
 * clearing it.
 */
#include "engine/callbacks/LambdaOnStoppedCallback.h"

#include <utility>

namespace kestrin::vorn::callbacks {

LambdaOnStoppedCallback::LambdaOnStoppedCallback(std::function<void()> on_stopped)
    : _on_stopped(std::move(on_stopped)) {}

void LambdaOnStoppedCallback::onEpochEnd() {
  if (trainState().stop_training) {
    _on_stopped();
  }
}

}  // namespace kestrin::vorn::callbacks
