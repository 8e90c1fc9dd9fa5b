#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeindex>
#include <typeinfo>

// pybind11 writes a function's signature when the function is defined, and
// names a class it does not know yet by its C++ name. The registration order
// stays as it is (default seeds are drawn while registering, and modules list
// their classes in registration order), so a class that a function names
// before the class's own registration is declared ahead, under the name of
// the module it belongs to, and placed on that module by its registration.
namespace kestrin::python {

// Keeps a declared class alive until its registration takes it: nothing
// else refers to it in between, and pybind11 forgets a class it frees.
void holdDeclaredClass(std::type_index type, pybind11::object declared);

// The class held for `type`; fails when none is.
pybind11::object takeDeclaredClass(std::type_index type, const char* name);

// Registers `Class` as a class of the module named `module_name`, which
// need not exist yet, without placing it on any module.
template <class Class, class... Extra>
void declareClass(const std::string& module_name, const char* name, const Extra&... extra) {
  auto scope = pybind11::reinterpret_steal<pybind11::module_>(PyModule_New(module_name.c_str()));
  if (!scope) {
    throw pybind11::error_already_set();
  }
  holdDeclaredClass(typeid(typename Class::type), Class(scope, name, extra...));
}

// The class `declareClass` declared, placed on `scope` now so that its
// members can be defined.
template <class Class>
Class declaredClass(pybind11::module_& scope, const char* name) {
  auto declared = takeDeclaredClass(typeid(typename Class::type), name);
  if (!declared.attr("__module__").equal(scope.attr("__name__"))) {
    pybind11::pybind11_fail(std::string("Class '") + name + "' was declared for another module.");
  }
  scope.attr(name) = declared;
  return pybind11::reinterpret_borrow<Class>(declared);
}

}  // namespace kestrin::python
