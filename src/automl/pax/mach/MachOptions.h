#pragma once

#include <cstdint>
#include <string>

#include "automl/types/ArgumentMap.h"

// The option rules both MACH backends share.
namespace kestrin::automl::pax {

// The width of the input under the "quorra" presets.
constexpr uint32_t kQuorraInputDim = 50000;

// Replaces whatever the caller gave for the "quorra" keys. The default model
// takes its biases as two options, so both go off here.
void writeQuorraPresets(ArgumentMap& options);

// The bucket count and the option that set it, which a refusal of a size it
// drives names.
struct BucketCount {
  uint32_t buckets;
  std::string option;
};

// "extreme_output_dim" when given; otherwise one bucket per class below 5000
// classes, else one per 25 classes, set by "n_classes".
BucketCount readBucketCount(const ArgumentMap& options, uint64_t n_classes);

}  // namespace kestrin::automl::pax
