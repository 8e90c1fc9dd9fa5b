#pragma once

#include <memory>

#include "data/columns/ArrayColumnBase.h"

namespace kestrin::data {

// A column with exactly one element of T per row.
template <class T>
class ValueColumnBase : public ArrayColumnBase<T> {
 public:
  virtual const T& value(size_t i) const = 0;
};

template <class T>
using ValueColumnBasePtr = std::shared_ptr<ValueColumnBase<T>>;

}  // namespace kestrin::data
