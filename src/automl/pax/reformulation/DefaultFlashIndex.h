#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hashing/LshLabelIndex.h"

namespace kestrin::automl::pax {

// The index shape a "dataset_size" word selects, in any case: "small",
// "medium" or "large"; any other word is refused with std::invalid_argument.
struct FlashIndexShape {
  uint32_t hashes_per_table;
  uint32_t num_tables;
  uint32_t range;
  uint64_t reservoir_size;

  static FlashIndexShape fromDatasetSize(const std::string& dataset_size);
};

// What building the index of that shape allocates: every bucket at once, the
// MinHash functions and the table's pre-drawn random numbers. An index the
// machine cannot give is refused on this count, naming "dataset_size".
uint64_t flashIndexBytes(const FlashIndexShape& shape);

// The index of query reformulation without a model configuration; its hash
// functions and then its table draw their seeds from the process-wide
// generator.
std::unique_ptr<hashing::LshLabelIndex> defaultFlashIndex(const std::string& dataset_size);

}  // namespace kestrin::automl::pax
