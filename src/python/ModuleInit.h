#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace kestrin::python {

using Registration = std::function<void(pybind11::module_&)>;

// Builds an extension module the way every Kestrin module starts: refuse an
// interpreter of another minor version, create the module, then run the
// registrations in order. Any failure becomes ImportError and releases the
// half-built module. Returns a new reference, or null with an error set.
PyObject* initializeModule(PyModuleDef* definition, const char* name,
                           const std::vector<Registration>& registrations);

}  // namespace kestrin::python
