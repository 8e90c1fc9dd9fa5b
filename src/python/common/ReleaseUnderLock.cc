/*
 * Empties a vector of Python references in one of two ways, chosen by whether the interpreter
 * still runs.
 */
#include "python/common/ReleaseUnderLock.h"

namespace py = pybind11;

namespace kestrin::python {

void releaseUnderLock(std::vector<py::object>& references) {
  if (!Py_IsInitialized()) {
    for (py::object& reference : references) {
      // release() forgets the pointer without a decrement, so the clear below destroys only empty
      // handles.
      reference.release();
    }
    references.clear();
    return;
  }
  py::gil_scoped_acquire lock;
  references.clear();
}

}  // namespace kestrin::python
