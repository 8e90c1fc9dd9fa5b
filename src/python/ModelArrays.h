#pragma once

#include <pybind11/numpy.h>

#include "engine/Model.h"

// A model's gradients and parameters as flat float32 arrays: every op's
// vectors in the model's op order. Arrays handed out own a copy; arrays
// taken in are copied into the model, which keeps no reference to them.
namespace kestrin::vorn::python {

using FlatArray =
    pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Both gradient conversions first give the ops their optimiser state, as
// the first training step would.
pybind11::array_t<float> gradientsToNumpy(Model& model);
void setGradientsFromNumpy(Model& model, const FlatArray& new_values);

pybind11::array_t<float> parametersToNumpy(const Model& model);
void setParametersFromNumpy(Model& model, const FlatArray& new_values);

}  // namespace kestrin::vorn::python
