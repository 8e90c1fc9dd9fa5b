#pragma once

#include <cstdint>
#include <string>

namespace kestrin::automl {

// The featurization options of an auto-model, in their saved order.
struct TabularOptions {
  // Kept and saved for the front class; read by nothing here.
  uint32_t reserved = 15;
  // Cross-column pair-grams in the tabular features.
  bool contextual_columns = false;
  // The period of temporal tracking: "d", "w", "b" or "m", or their long names.
  std::string time_granularity = "d";
  // How many periods ahead of a row its prediction lies.
  uint32_t lookahead = 0;
  // The width of the joined input vector.
  uint32_t feature_hash_range = 100000;
  // The CSV delimiter.
  char delimiter = ',';
};

}  // namespace kestrin::automl
