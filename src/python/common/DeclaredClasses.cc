#include "python/common/DeclaredClasses.h"

#include <string>
#include <unordered_map>
#include <utility>

namespace py = pybind11;

namespace kestrin::python {

namespace {

// Owned references. Held while the module registers, under the interpreter
// lock, and empty once every declared class is placed.
std::unordered_map<std::type_index, PyObject*>& heldClasses() {
  static std::unordered_map<std::type_index, PyObject*> held;
  return held;
}

}  // namespace

void holdDeclaredClass(std::type_index type, py::object declared) {
  auto [entry, added] = heldClasses().emplace(type, declared.ptr());
  if (!added) {
    py::pybind11_fail("A class was declared twice.");
  }
  declared.release();
}

py::object takeDeclaredClass(std::type_index type, const char* name) {
  auto found = heldClasses().find(type);
  if (found == heldClasses().end()) {
    py::pybind11_fail(std::string("Class '") + name + "' was not declared.");
  }
  auto declared = py::reinterpret_steal<py::object>(found->second);
  heldClasses().erase(found);
  return declared;
}

}  // namespace kestrin::python
