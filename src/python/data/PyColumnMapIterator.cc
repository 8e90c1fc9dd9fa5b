#include "python/data/PyColumnMapIterator.h"

#include <pybind11/pybind11.h>

#include <utility>

#include "python/common/NativeHolder.h"

namespace py = pybind11;

namespace kestrin::data {

std::optional<ColumnMap> PyColumnMapIterator::next() {
  py::gil_scoped_acquire lock;
  py::function override = py::get_override(static_cast<const ColumnMapIterator*>(this), "next");
  if (!override) {
    py::pybind11_fail("Tried to call pure virtual function \"ColumnMapIterator::next\"");
  }
  py::object result = override();
  if (result.is_none()) {
    return std::nullopt;
  }
  // The rvalue cast moves only an object this call holds the sole reference
  // to, and copies (sharing the columns) otherwise.
  return py::cast<ColumnMap>(std::move(result));
}

// The override macros take the lock and name the base class unqualified.
void PyColumnMapIterator::restart() {
  PYBIND11_OVERRIDE_PURE_NAME(void, ColumnMapIterator, "restart", restart);
}

std::string PyColumnMapIterator::resourceName() const {
  PYBIND11_OVERRIDE_PURE_NAME(std::string, ColumnMapIterator, "resource_name", resourceName);
}

ColumnMapIteratorPtr PyColumnMapIterator::forNativeHolder(ColumnMapIteratorPtr iterator) {
  return python::forNativeHolder<PyColumnMapIterator>(std::move(iterator));
}

}  // namespace kestrin::data
