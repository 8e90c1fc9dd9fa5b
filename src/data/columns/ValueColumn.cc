/*
 * Builds and rearranges columns that keep one element per row in a single vector. The two public
 * factories settle the dimension, and only the token one has ids to check against it. Permute,
 * concat and split make their results through the unchecked factory, since moving rows around
 * brings in no new value. Concat and split also use up their sources: the rows are taken first,
 * and the source is spent afterwards.
 */
#include "data/columns/ValueColumn.h"

#include <stdexcept>
#include <type_traits>

#include "data/columns/ColumnStorage.h"
#include "data/columns/StringBytes.h"

namespace kestrin::data {

template <class T>
std::shared_ptr<ValueColumn<T>> ValueColumn<T>::make(
    Values&& values, std::optional<size_t> dim) requires std::is_same_v<T, uint32_t> {
  // The bound is exclusive: with dimension 10, id 9 passes and id 10 throws. Without a dimension
  // any id is accepted.
  if (dim) {
    for (uint32_t id : values) {
      if (id >= *dim) {
        throw std::invalid_argument("Invalid index " + std::to_string(id) +
                                    " for TokenColumn with dimension " + std::to_string(*dim) +
                                    ".");
      }
    }
  }
  return unchecked(std::move(values), dim);
}

template <class T>
std::shared_ptr<ValueColumn<T>> ValueColumn<T>::make(Values&& values) requires(
    !std::is_same_v<T, uint32_t>) {
  // A decimal value is a dense row of length 1.
  std::optional<size_t> dim;
  if constexpr (std::is_same_v<T, float>) {
    dim = 1;
  }
  return unchecked(std::move(values), dim);
}

template <class T>
void ValueColumn<T>::shuffle(const std::vector<size_t>& permutation) {
  column_storage::shuffle(_values, permutation);
}

template <class T>
ColumnPtr ValueColumn<T>::permute(const std::vector<size_t>& permutation) const {
  return unchecked(column_storage::gather(_values, permutation), _dim);
}

template <class T>
uint64_t ValueColumn<T>::rowCopyBytes(size_t i) const {
  // permute assigns each value into a default-made slot.
  if constexpr (std::is_same_v<T, std::string>) {
    // value(i) checks the index, so a string column throws for a row past the end, while a numeric
    // column answers without looking at i.
    return sizeof(T) + string_bytes::assigned(value(i).size());
  } else {
    return sizeof(T);
  }
}

template <class T>
void ValueColumn<T>::checkConcat(const Column& other) const {
  column_storage::checkSameDim(_dim, other.dim());
  if (!dynamic_cast<const ValueColumn*>(&other)) {
    throw std::invalid_argument("Can only concatenate value columns of the same type.");
  }
  // A column matches its own dimension and type, so the checks above let it through. Concat would
  // then use one vector as both inputs.
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

template <class T>
ColumnPtr ValueColumn<T>::concat(const ColumnPtr& other) {
  checkConcat(*other);
  // checkConcat has just confirmed the dynamic type, so the static cast holds.
  auto& same = static_cast<ValueColumn&>(*other);
  auto joined = unchecked(column_storage::concat(_values, same._values), _dim);
  // Spending waits until the join is done, because it replaces string vectors and clears _dim, and
  // the join reads both.
  spend(/* keep_row_count= */ true);
  same.spend(/* keep_row_count= */ true);
  return joined;
}

template <class T>
std::pair<ColumnPtr, ColumnPtr> ValueColumn<T>::split(size_t offset) {
  auto [head, tail] = column_storage::split(_values, offset);
  // Copied before spend resets _dim, as both halves still need it.
  auto dim = _dim;
  spend(/* keep_row_count= */ false);
  return {unchecked(std::move(head), dim), unchecked(std::move(tail), dim)};
}

template <class T>
RowView<T> ValueColumn<T>::row(size_t i) const {
  if (i >= _values.size()) {
    throw std::out_of_range("ValueColumn::row");
  }
  return {&_values[i], 1};
}

template <class T>
const T& ValueColumn<T>::value(size_t i) const {
  if (i >= _values.size()) {
    throw std::out_of_range("ValueColumn::value");
  }
  return _values[i];
}

// Numbers are copied out, never moved, so a spent column keeps them for
// every other holder of it. Strings are moved out, so a spent string column
// is left with empty strings (or none) rather than hollow ones.
template <class T>
void ValueColumn<T>::spend(bool keep_row_count) {
  if constexpr (!std::is_arithmetic_v<T>) {
    // After a concat, a string column of 3 rows still reports 3 rows, all empty; after a split it
    // reports 0.
    _values = Values(keep_row_count ? _values.size() : 0);
  }
  _dim.reset();
}

// The member bodies are visible only here, so an element type without its own line would fail to
// link.
template class ValueColumn<uint32_t>;
template class ValueColumn<float>;
template class ValueColumn<std::string>;
template class ValueColumn<int64_t>;

}  // namespace kestrin::data
