#pragma once

#include <memory>
#include <optional>
#include <utility>

// A class argument that means something when it is None (no validation data,
// no distributed exchange, a fresh state). The binding casters refuse None
// for a plain holder, so such a parameter takes an optional one, which
// pybind11 shows as Optional[...] and leaves empty for None.
namespace kestrin::python {

template <class T>
using Nullable = std::optional<std::shared_ptr<T>>;

// The native form: the object, or a null pointer for None.
template <class T>
std::shared_ptr<T> orNull(Nullable<T> value) {
  return value ? std::move(*value) : nullptr;
}

}  // namespace kestrin::python
