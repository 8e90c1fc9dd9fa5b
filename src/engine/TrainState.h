#pragma once

#include <cstdint>
#include <memory>

namespace kestrin::vorn {

// What one training call shares with its callbacks: the learning rate the
// next parameter update reads, and the request to stop. A new one is made for
// every call.
struct TrainState {
  explicit TrainState(float learning_rate) : learning_rate(learning_rate) {}

  float learning_rate;
  bool stop_training = false;
  // Training batches since the last validation pass; the trainer's own.
  uint32_t batches_since_validation = 0;
};

using TrainStatePtr = std::shared_ptr<TrainState>;

}  // namespace kestrin::vorn
