#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "data/transformations/text/SpladeConfig.h"

namespace kestrin::mach {

// The options of one training, cold-start or evaluation call, built fresh
// for each call.

struct TrainOptions {
  uint64_t batch_size = 2048;
  // Without it, every batch is loaded before training starts.
  std::optional<uint64_t> max_in_memory_batches;
  bool verbose = true;
  // Called between batches; it stops training by throwing.
  std::optional<std::function<void()>> interrupt_check;
};

struct ColdStartOptions {
  TrainOptions train_options;
  // Without it, the phrase-based augmentation is used.
  std::optional<data::VariableLengthConfig> variable_length = data::VariableLengthConfig();
  // With it, the documents' text is first expanded by the Splade model.
  std::optional<data::SpladeConfig> splade_config;
};

struct EvaluateOptions {
  bool verbose = true;
  bool use_sparsity = false;
};

}  // namespace kestrin::mach
