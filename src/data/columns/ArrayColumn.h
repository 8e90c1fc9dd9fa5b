#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/columns/ArrayColumnBase.h"

namespace kestrin::data {

// A column holding a list of T per row, for T = uint32_t (token ids), float
// (decimals), std::string and std::pair<size_t, size_t> (offset pairs).
template <class T>
class ArrayColumn final : public ArrayColumnBase<T> {
  // Keeps the unchecked constructor to the class itself; explicit, so that
  // "{}" cannot stand in for it.
  struct Unchecked {
    explicit Unchecked() = default;
  };

 public:
  using Rows = std::vector<std::vector<T>>;

  // Takes the rows over. With a dimension, token ids must be below it and
  // decimal rows must have exactly that length; a refused call leaves rows
  // untouched.
  static std::shared_ptr<ArrayColumn> make(Rows&& rows, std::optional<size_t> dim = std::nullopt);

  // Only for the factory and the column operations, which never re-check.
  ArrayColumn(Unchecked, Rows&& rows, std::optional<size_t> dim)
      : _rows(std::move(rows)), _dim(dim) {}

  size_t numRows() const final { return _rows.size(); }
  std::optional<size_t> dim() const final { return _dim; }

  void shuffle(const std::vector<size_t>& permutation) final;
  ColumnPtr permute(const std::vector<size_t>& permutation) const final;
  ColumnPtr concat(const ColumnPtr& other) final;
  std::pair<ColumnPtr, ColumnPtr> split(size_t offset) final;
  uint64_t rowCopyBytes(size_t i) const final;
  void checkConcat(const Column& other) const final;
  std::pair<bool, bool> concatMovesRows(const Column& other) const final {
    return {true, dynamic_cast<const ArrayColumn*>(&other) != nullptr};
  }

  RowView<T> row(size_t i) const final;

  const Rows& data() const { return _rows; }

 private:
  static std::shared_ptr<ArrayColumn> unchecked(Rows&& rows, std::optional<size_t> dim) {
    return std::make_shared<ArrayColumn>(Unchecked{}, std::move(rows), dim);
  }

  // Spent by split: no rows are left. Spent by concat: `rows` empty rows,
  // the row count it had.
  void spend(size_t rows);

  Rows _rows;
  std::optional<size_t> _dim;
};

template <class T>
using ArrayColumnPtr = std::shared_ptr<ArrayColumn<T>>;

extern template class ArrayColumn<uint32_t>;
extern template class ArrayColumn<float>;
extern template class ArrayColumn<std::string>;
extern template class ArrayColumn<std::pair<size_t, size_t>>;

}  // namespace kestrin::data
