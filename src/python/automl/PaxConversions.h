#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "automl/pax/BackendResult.h"
#include "automl/pax/CallOptions.h"
#include "automl/pax/PAX.h"
#include "automl/pax/PAXBackend.h"
#include "automl/types/DataType.h"

// Between Python values and the auto-model's native interface, in one place
// for every binding of `Paxmodel`.
namespace kestrin::automl::pax::python {

// The keywords a backend reads beyond its declared arguments. A None value
// leaves its option unset; "threshold" counts only as a float and
// "as_unicode" only as a bool (anything else is ignored), "return_offsets"
// is the value's truth, and "top_k" and "splade_config" convert strictly.
CallOptions callOptionsFromKwargs(const pybind11::kwargs& kwargs);

// None, a `PretrainedBase` or a `Paxmodel`. Any other object fails with the
// binding layer's cast error, towards the class that the target's column
// type builds on: a `Paxmodel` for token tags, else a `PretrainedBase`.
PretrainedModel pretrainedModelFromPython(const pybind11::handle& pretrained_model,
                                          const DataTypePtr& target_type);

// The Python value of a backend result: None, a dict of float lists,
// numpy arrays, Python scalars, or lists of tuples, dicts and texts. Arrays
// take the result's own buffers over.
pybind11::object resultToPython(BackendResult result);

}  // namespace kestrin::automl::pax::python
