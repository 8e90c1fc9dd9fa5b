#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

namespace kestrin::vorn::python {

// A numpy array over the vector's own buffer, which a capsule base keeps
// alive: the elements are never copied, so a result as large as memory
// allows is never held twice.
template <class T>
pybind11::array_t<T> ownedArray(std::vector<T> elements,
                                const std::vector<pybind11::ssize_t>& shape) {
  auto owned = std::make_unique<std::vector<T>>(std::move(elements));
  T* data = owned->data();
  pybind11::capsule base(owned.get(),
                         [](void* vector) { delete static_cast<std::vector<T>*>(vector); });
  owned.release();
  return pybind11::array_t<T>(shape, data, base);
}

}  // namespace kestrin::vorn::python
