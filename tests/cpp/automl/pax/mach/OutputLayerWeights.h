#pragma once

#include <cstddef>
#include <vector>

#include "engine/Model.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "mach/OutputSampling.h"

namespace kestrin::automl::pax::testing {

// A copy of a MACH model's output weights, to tell whether a call trained.
inline std::vector<float> outputLayerWeights(const vorn::Model& model) {
  auto output = mach::outputLayer(model);
  return {output->weightsPtr(), output->weightsPtr() + size_t{output->dim()} * output->inputDim()};
}

}  // namespace kestrin::automl::pax::testing
