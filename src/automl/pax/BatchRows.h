#pragma once

#include "engine/Model.h"

namespace kestrin::automl::pax {

// Refuses, before `model` allocates its tensors for them, featurized rows of
// the caller's own list that the machine cannot hold, naming the rows: the
// calls that take such a list have no batch_size argument to name.
void checkBatchRows(const vorn::Model& model, const vorn::TensorList& inputs, bool use_sparsity);

}  // namespace kestrin::automl::pax
