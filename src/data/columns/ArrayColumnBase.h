#pragma once

#include <memory>

#include "data/columns/Column.h"
#include "data/columns/RowView.h"

namespace kestrin::data {

// Every column whose rows read as lists of T; value columns are among them,
// with rows of length 1, so consumers of token or decimal rows take both
// shapes through this one interface.
template <class T>
class ArrayColumnBase : public Column {
 public:
  virtual RowView<T> row(size_t i) const = 0;
};

template <class T>
using ArrayColumnBasePtr = std::shared_ptr<ArrayColumnBase<T>>;

}  // namespace kestrin::data
