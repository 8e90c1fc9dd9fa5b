#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::automl::python {

// What Python's `Validation` records for a validation run during training.
struct ValidationOptions {
  std::string filename;
  std::vector<std::string> metrics;
  // Batches between validation runs; without it, validation follows every
  // epoch.
  std::optional<uint32_t> interval;
  bool use_sparse_inference = false;
};

}  // namespace kestrin::automl::python
