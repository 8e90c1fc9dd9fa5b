#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "dataset/loaders/DatasetShuffleConfig.h"

namespace kestrin::automl::pax {

// The optional settings of a backend's training or cold-start run. Every
// construction draws a fresh shuffle seed; copies share it.
struct TrainOptions {
  // Rows per training batch; the backends use 2048 when unset.
  std::optional<size_t> batch_size;
  std::optional<size_t> max_in_memory_batches;
  std::optional<uint32_t> steps_per_validation;
  bool sparse_validation = false;
  bool verbose = true;
  std::optional<uint32_t> logging_interval;
  dataset::DatasetShuffleConfig shuffle_config;
};

}  // namespace kestrin::automl::pax
