#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "automl/pax/BackendResult.h"
#include "automl/pax/CallOptions.h"
#include "automl/pax/PAX.h"
#include "automl/pax/PAXBackend.h"

// Between Python values and the auto-model's native interface, in one place
// for every binding of `Paxmodel`.
namespace kestrin::automl::pax::python {

// The keywords a backend reads beyond its declared arguments, each converted
// only when a backend reads it, so a keyword that the model's backend never
// reads is never converted. A None value leaves its option unset;
// "threshold" counts only as a float and "as_unicode" only as a bool
// (anything else is ignored), "return_offsets" is the value's truth, and
// "top_k", "splade_config" and "use_splade_in_validation" convert strictly.
// The options borrow the values of `kwargs`, which must outlive them.
CallOptions callOptionsFromKwargs(const pybind11::kwargs& kwargs);

// None, or the object with its conversion deferred until construction knows
// what it needs (a `PretrainedBase` for a categorical target, a `Paxmodel`
// for token tags) and has made its own checks; another object then fails
// with the binding layer's cast error.
PretrainedModel pretrainedModelFromPython(const pybind11::object& pretrained_model);

// The Python value of a backend result: None, a dict of float lists,
// numpy arrays, Python scalars, or lists of tuples, dicts and texts. Arrays
// take the result's own buffers over.
pybind11::object resultToPython(BackendResult result);

}  // namespace kestrin::automl::pax::python
