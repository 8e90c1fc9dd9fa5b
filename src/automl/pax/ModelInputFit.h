#pragma once

#include <vector>

#include "automl/featurizers/Featurizer.h"
#include "data/OutputColumns.h"
#include "data/transformations/Transformation.h"
#include "engine/Model.h"

namespace kestrin::automl::pax {

// Refuses, with std::runtime_error, a chain that would not give a loaded
// model the inputs it takes: one set of columns per model input, each set
// written together by one of the chain's final steps with the input's
// dimension. A backend reads its model and its featurizer apart, so without
// this a damaged file loads and fails only at its first prediction.
//
// The steps known here are those that end the backends' chains (feature
// hashing, text tokenizing, block-compatible text features, graph neighbour
// ids and features). Where a step of another kind comes later than every
// known writer of an input's columns, it might write them itself, and that
// input passes unchecked.
void checkInputsFitModel(const data::TransformationPtr& chain,
                         const std::vector<data::OutputColumns>& input_columns,
                         const vorn::Model& model);

// Both chains of a column-pipeline featurizer.
void checkFeaturizerFitsModel(const Featurizer& featurizer, const vorn::Model& model);

}  // namespace kestrin::automl::pax
