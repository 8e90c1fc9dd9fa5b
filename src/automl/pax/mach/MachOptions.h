#pragma once

#include <cstddef>
#include <cstdint>

#include "automl/types/ArgumentMap.h"

// The option rules both MACH backends share.
namespace kestrin::automl::pax {

// The width of the input under the "quorra" presets.
constexpr uint32_t kQuorraInputDim = 50000;

// Replaces whatever the caller gave for the "quorra" keys. The default model
// takes its biases as two options, so both go off here.
void writeQuorraPresets(ArgumentMap& options);

// One bucket per class below 5000 classes, else one per 25 classes.
uint32_t defaultBucketCount(size_t n_classes);

}  // namespace kestrin::automl::pax
