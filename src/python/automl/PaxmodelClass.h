#pragma once

#include <pybind11/pybind11.h>

namespace kestrin::python {

// `vorn.Paxmodel`, the fourth class `definePaxmodelClasses` registers: the
// constructor and the training and inference methods, then the member groups
// of `PaxmodelMembers.h`.
void definePaxmodel(pybind11::module_& vorn);

}  // namespace kestrin::python
