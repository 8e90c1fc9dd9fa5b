/*
 * Polls the interpreter for pending signals and turns a handler's Python error into a C++
 * exception.
 */
#include "python/common/CtrlCCheck.h"

#include <pybind11/pybind11.h>

namespace kestrin::vorn::python {

void CtrlCCheck::operator()() const {
  pybind11::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    throw pybind11::error_already_set();
  }
}

}  // namespace kestrin::vorn::python
