#pragma once

#include <memory>

#include "dataset/mach/MachIndex.h"
#include "engine/Model.h"

namespace kestrin::vorn {
class FullyConnected;
}  // namespace kestrin::vorn

namespace kestrin::mach {

// The layer the switch below moves: the model's last op, which must be a
// fully connected one.
std::shared_ptr<vorn::FullyConnected> outputLayer(const vorn::Model& model);

// Moves a MACH model's output layer between hash-table sampling and sampling
// through the MACH index. While some buckets but at most a `threshold` share
// of them hold labels, the layer activates the non-empty buckets, at that
// share; once the share grows beyond (or no bucket holds a label), a layer
// that samples through the index goes back to the autotuned hash tables.
// Every owner of a MACH model runs it after changing the index or the
// threshold. The model's last op must be a fully connected layer.
void updateSamplingStrategy(const vorn::Model& model, const dataset::mach::MachIndexPtr& index,
                            float threshold);

}  // namespace kestrin::mach
