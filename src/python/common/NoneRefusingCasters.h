#pragma once

// pybind11 reads None as a null object for any argument of a bound class
// type, and native code would go on with it. These casters refuse None
// instead, for every parameter and every element of a list, dict or variant,
// before any native code runs: an overload that could take None (an
// Optional) still matches, and a call that none matches raises TypeError.
// They also refuse, with TypeError, an object whose native part was never
// built (BuiltInstance.h): as `self` too, so no method or property of any
// bound class reaches native code on one.
//
// Two sources that saw different casters for one type would break the
// one-definition rule, so every binding source sees this header before its
// first use of pybind11: CMake puts it into the bindings' precompiled header,
// or forces it with -include where a target compiles without one
// (kestrin_binding_casters in CMakeLists.txt).

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>
#include <type_traits>

#include "python/common/BuiltInstance.h"

namespace kestrin::python {

// True for a type declared in namespace kestrin, at any depth: the
// compiler's text of this function's signature names T fully qualified,
// without aliases, as "T = kestrin::...".
template <class T>
consteval bool declaredInKestrin() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  constexpr size_t at = signature.find(marker);
  return at != std::string_view::npos &&
         signature.substr(at + marker.size()).starts_with("kestrin::");
}

// The classes that Kestrin binds through pybind11's generic caster. Types of
// other namespaces keep their own casters (strings, containers, Python
// objects), which the caster below must not compete with.
template <class T>
concept BoundKestrinClass =
    std::is_class_v<T> && !pybind11::detail::is_pyobject<T>::value && declaredInKestrin<T>();

// Kestrin's enumerations, which pybind11 binds as classes too.
template <class T>
concept BoundKestrinEnum = std::is_enum_v<T> && declaredInKestrin<T>();

}  // namespace kestrin::python

namespace pybind11::detail {

// A shared holder: None matches no overload. The constrained form is more
// specialised than pybind11's own for std::shared_ptr and so replaces it.
template <class T>
requires std::is_class_v<T>
class type_caster<std::shared_ptr<T>> : public copyable_holder_caster<T, std::shared_ptr<T>> {
 public:
  bool load(handle source, bool convert) {
    if (source.is_none()) {
      return false;
    }
    kestrin::python::requireBuiltInstance(source, this->typeinfo);
    return copyable_holder_caster<T, std::shared_ptr<T>>::load(source, convert);
  }
};

// A reference or a copy: pybind11 already refuses a null value with the
// reference cast error, on which it tries the next overload. A raw pointer
// is refused the same way instead of being handed on null.
template <class T>
requires kestrin::python::BoundKestrinClass<T>
class type_caster<T> : public type_caster_base<T> {
 public:
  bool load(handle source, bool convert) {
    kestrin::python::requireBuiltInstance(source, this->typeinfo);
    return type_caster_base<T>::load(source, convert);
  }

  // NOLINTNEXTLINE(google-explicit-constructor): the conversion pybind11 calls.
  operator T*() {
    if (this->value == nullptr) {
      throw reference_cast_error();
    }
    return static_cast<T*>(this->value);
  }
};

// An enumerator: loaded as pybind11 loads it, once it was built.
template <class T>
requires kestrin::python::BoundKestrinEnum<T>
class type_caster<T> : public type_caster_base<T> {
 public:
  bool load(handle source, bool convert) {
    kestrin::python::requireBuiltInstance(source, this->typeinfo);
    return type_caster_base<T>::load(source, convert);
  }
};

}  // namespace pybind11::detail
