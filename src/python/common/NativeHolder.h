#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

namespace kestrin::python {

// An owner of `object` that also holds `self` and releases it under the
// interpreter lock once the last copy of the owner is gone.
std::shared_ptr<void> ownerWithPythonObject(std::shared_ptr<void> object, pybind11::object self);

// What a native holder should keep of an object Python passed in whose class
// Python may subclass: for an instance of a Python subclass (backed by
// `Trampoline`), a pointer that also keeps the Python object alive, since its
// methods live there; any other object unchanged. Needs the interpreter lock.
template <class Trampoline, class Base>
std::shared_ptr<Base> forNativeHolder(std::shared_ptr<Base> object) {
  if (dynamic_cast<Trampoline*>(object.get()) == nullptr) {
    return object;
  }
  Base* raw = object.get();
  pybind11::object self = pybind11::cast(object);
  return std::shared_ptr<Base>(ownerWithPythonObject(std::move(object), std::move(self)), raw);
}

}  // namespace kestrin::python
