/*
 * Implements columns that store a list per row. Rows are checked against the dimension once, in
 * make; the operations that return new columns build them through unchecked, because reordering,
 * joining or splitting valid rows keeps them valid. shuffle works in place and permute copies,
 * while concat and split take rows out of array columns and leave those spent.
 */
#include "data/columns/ArrayColumn.h"

#include <stdexcept>
#include <type_traits>

#include "data/columns/ColumnStorage.h"
#include "data/columns/StringBytes.h"

namespace kestrin::data {

namespace {

// For strings and offset pairs neither branch is compiled, so their dimension is stored without a
// check. With dimension 3, token ids 0 to 2 pass and 3 throws.
template <class T>
void checkRows(const std::vector<std::vector<T>>& rows, size_t dim) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    for (const auto& row : rows) {
      for (uint32_t id : row) {
        if (id >= dim) {
          throw std::invalid_argument("Invalid index " + std::to_string(id) +
                                      " for TokenArrayColumn with dimension " +
                                      std::to_string(dim) + ".");
        }
      }
    }
  } else if constexpr (std::is_same_v<T, float>) {
    for (const auto& row : rows) {
      if (row.size() != dim) {
        throw std::invalid_argument(
            "Not all rows in DecimalArray column match provided dimension.");
      }
    }
  }
}

}  // namespace

template <class T>
std::shared_ptr<ArrayColumn<T>> ArrayColumn<T>::make(Rows&& rows, std::optional<size_t> dim) {
  if (dim) {
    checkRows(rows, *dim);
  }
  return unchecked(std::move(rows), dim);
}

template <class T>
void ArrayColumn<T>::shuffle(const std::vector<size_t>& permutation) {
  column_storage::shuffle(_rows, permutation);
}

template <class T>
ColumnPtr ArrayColumn<T>::permute(const std::vector<size_t>& permutation) const {
  return unchecked(column_storage::gather(_rows, permutation), _dim);
}

template <class T>
uint64_t ArrayColumn<T>::rowCopyBytes(size_t i) const {
  // permute assigns each row list into an empty one, which copy-constructs
  // its elements.
  const RowView<T> elements = row(i);
  // Three token ids count as the vector object plus 12 bytes; strings also add what copying their
  // characters costs.
  uint64_t bytes = sizeof(std::vector<T>) + elements.size() * sizeof(T);
  if constexpr (std::is_same_v<T, std::string>) {
    for (const auto& element : elements) {
      bytes += string_bytes::copied(element.size());
    }
  }
  return bytes;
}

// concat calls this before moving anything, so a refusal leaves both columns intact.
template <class T>
void ArrayColumn<T>::checkConcat(const Column& other) const {
  column_storage::checkSameDim(_dim, other.dim());
  if (!dynamic_cast<const ArrayColumnBase<T>*>(&other)) {
    throw std::invalid_argument("Can only concatenate array columns of the same type.");
  }
  // Joining a column with itself would take the same rows twice and then spend them.
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

template <class T>
ColumnPtr ArrayColumn<T>::concat(const ColumnPtr& other) {
  checkConcat(*other);
  // Copied out first because spend resets _dim, and the value column path below spends this column
  // before it builds the result.
  auto dim = _dim;
  if (auto* same = dynamic_cast<ArrayColumn*>(other.get())) {
    auto joined = unchecked(column_storage::concat(_rows, same->_rows), dim);
    spend(_rows.size());
    same->spend(same->_rows.size());
    return joined;
  }

  // A value column of T: its rows become lists of length 1 and it is left
  // untouched, as it is not spent.
  const auto& values = static_cast<const ArrayColumnBase<T>&>(*other);
  Rows rows = std::move(_rows);
  // The count comes from the local vector, since _rows has just been moved from.
  spend(rows.size());
  rows.reserve(rows.size() + values.numRows());
  for (size_t j = 0; j < values.numRows(); j++) {
    auto row = values.row(j);
    rows.emplace_back(row.begin(), row.end());
  }
  return unchecked(std::move(rows), dim);
}

template <class T>
std::pair<ColumnPtr, ColumnPtr> ArrayColumn<T>::split(size_t offset) {
  auto [head, tail] = column_storage::split(_rows, offset);
  auto dim = _dim;
  spend(/* rows= */ 0);
  return {unchecked(std::move(head), dim), unchecked(std::move(tail), dim)};
}

// The view points into the stored row instead of copying it, so it relies on that storage staying
// alive.
template <class T>
RowView<T> ArrayColumn<T>::row(size_t i) const {
  if (i >= _rows.size()) {
    throw std::out_of_range("ArrayColumn::row");
  }
  return {_rows[i].data(), _rows[i].size()};
}

// A spent column gets fresh empty rows rather than moved-from ones, so that a
// stale holder sees empty rows instead of hollow ones.
template <class T>
void ArrayColumn<T>::spend(size_t rows) {
  _rows = Rows(rows);
  _dim.reset();
}

// The member templates are defined in this source file, so a further element type needs an
// instantiation here and a matching extern declaration in the header.
template class ArrayColumn<uint32_t>;
template class ArrayColumn<float>;
template class ArrayColumn<std::string>;
template class ArrayColumn<std::pair<size_t, size_t>>;

}  // namespace kestrin::data
