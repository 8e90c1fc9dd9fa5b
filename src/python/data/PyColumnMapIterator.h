#pragma once

#include <memory>
#include <optional>
#include <string>

#include "data/iterators/ColumnMapIterator.h"

namespace kestrin::data {

// Stands in for a Python subclass of `ColumnMapIterator`: each operation
// calls the subclass's method of that role under the interpreter lock, from
// whatever thread drives it, and fails with "Tried to call pure virtual
// function ..." when the subclass does not define it or its Python object is
// gone.
class PyColumnMapIterator final : public ColumnMapIterator {
 public:
  // A returned map that nothing else refers to is taken over; one the Python
  // program still holds is copied, so the program's map keeps its rows.
  std::optional<ColumnMap> next() final;
  void restart() final;
  std::string resourceName() const final;

  // What a native holder should keep of an iterator from Python; see
  // python::forNativeHolder. Needs the interpreter lock.
  static ColumnMapIteratorPtr forNativeHolder(ColumnMapIteratorPtr iterator);
};

}  // namespace kestrin::data
