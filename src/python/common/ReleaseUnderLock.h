#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace kestrin::python {

// Drops Python references that native code holds, from any thread, whether
// or not it holds the interpreter lock: under the lock while the interpreter
// runs; once it has finalised (a static holder destroyed at exit), the
// objects are gone with it and the references are abandoned instead, since
// taking the lock then would never return. The vector is left empty.
void releaseUnderLock(std::vector<pybind11::object>& references);

}  // namespace kestrin::python
