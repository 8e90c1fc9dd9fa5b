// Test-only module whose registration raises a Python error.

#include "python/ModuleInit.h"

// Hands initializeModule a callback that sets a KeyError and then throws error_already_set, whose
// constructor takes over the pending Python error, so the error must be set first.
extern "C" PYBIND11_EXPORT PyObject* PyInit__kestrin_init_py_error() {
  static PyModuleDef definition;
  return kestrin::python::initializeModule(&definition, "_kestrin_init_py_error",
                                           {[](pybind11::module_&) {
                                             PyErr_SetString(PyExc_KeyError, "missing piece");
                                             throw pybind11::error_already_set();
                                           }});
}
