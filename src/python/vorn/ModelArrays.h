#pragma once

#include <pybind11/numpy.h>

#include "engine/Model.h"
#include "python/common/NumpyCopies.h"

// A model's gradients and parameters as flat float32 arrays: every op's
// vectors in the model's op order. Arrays handed out own a copy; arrays
// taken in are copied into the model, which keeps no reference to them.
namespace kestrin::vorn::python {

// Both gradient conversions first give the ops their optimiser state, as
// the first training step would.
pybind11::array_t<float> gradientsToNumpy(Model& model);
void setGradientsFromNumpy(Model& model, const FloatArray& new_values);

pybind11::array_t<float> parametersToNumpy(const Model& model);
void setParametersFromNumpy(Model& model, const FloatArray& new_values);

}  // namespace kestrin::vorn::python
