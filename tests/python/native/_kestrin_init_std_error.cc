// Test-only module whose registration throws a standard exception.

#include <stdexcept>

#include "python/ModuleInit.h"

extern "C" PYBIND11_EXPORT PyObject* PyInit__kestrin_init_std_error() {
  static PyModuleDef definition;
  return kestrin::python::initializeModule(
      &definition, "_kestrin_init_std_error",
      {[](pybind11::module_&) { throw std::invalid_argument("registration refused"); }});
}
