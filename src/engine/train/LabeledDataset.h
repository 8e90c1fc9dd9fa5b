#pragma once

#include <utility>
#include <vector>

#include "engine/Model.h"

namespace kestrin::vorn {

// The input batches and the label batches of a data set: batch i of the
// inputs goes with batch i of the labels, each holding one tensor per model
// input (or label) in the model's order.
using LabeledDataset = std::pair<std::vector<TensorList>, std::vector<TensorList>>;

}  // namespace kestrin::vorn
