#pragma once

// `T.__new__(T)` makes a Python object of a bound class without running
// `__init__`, so its native part was never built; loading it would hand
// native code memory pybind11 allocates on demand and never initialises.
// pybind11 registers every native part once it exists (a constructor, a
// factory, a native object returned to Python), so an unregistered part is
// one that was never built. Included by the binding casters, which run this
// check on every argument, `self` included.

#include <pybind11/pybind11.h>

#include <string>

namespace kestrin::python {

// "module.Class", for a class defined in Python as for a bound one.
inline std::string qualifiedName(PyTypeObject* type) {
  pybind11::handle cls(reinterpret_cast<PyObject*>(type));
  std::string name = pybind11::str(cls.attr("__module__")).cast<std::string>();
  name += '.';
  name += pybind11::str(cls.attr("__qualname__")).cast<std::string>();
  return name;
}

// Throws TypeError naming the class when `source` is an instance of `type`
// (or of a subclass) with a native part that was never built; does nothing
// for any other object, which the caster then loads or refuses as usual.
inline void requireBuiltInstance(pybind11::handle source, const pybind11::detail::type_info* type) {
  namespace detail = pybind11::detail;
  if (type == nullptr || !source || !PyType_IsSubtype(Py_TYPE(source.ptr()), type->type)) {
    return;
  }
  for (const detail::value_and_holder& part :
       detail::values_and_holders(reinterpret_cast<detail::instance*>(source.ptr()))) {
    if (part.instance_registered()) {
      continue;
    }
    const std::string made = qualifiedName(Py_TYPE(source.ptr()));
    const std::string bound = qualifiedName(part.type->type);
    throw pybind11::type_error(made + " object was made without " +
                               (made == bound ? "" : "calling " + bound + ".") +
                               "__init__(): its native part was never built.");
  }
}

}  // namespace kestrin::python
