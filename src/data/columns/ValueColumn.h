#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/columns/ValueColumnBase.h"

namespace kestrin::data {

// A column holding one T per row, for T = uint32_t (token ids), float
// (decimals, whose dimension is always 1), std::string and int64_t
// (timestamps); the last two carry no dimension.
template <class T>
class ValueColumn final : public ValueColumnBase<T> {
  // Keeps the unchecked constructor to the class itself; explicit, so that
  // "{}" cannot stand in for it.
  struct Unchecked {
    explicit Unchecked() = default;
  };

 public:
  using Values = std::vector<T>;

  // Takes the values over; with a dimension every id must be below it. A
  // refused call leaves values untouched.
  static std::shared_ptr<ValueColumn> make(
      Values&& values,
      std::optional<size_t> dim = std::nullopt) requires std::is_same_v<T, uint32_t>;

  static std::shared_ptr<ValueColumn> make(Values&& values) requires(!std::is_same_v<T, uint32_t>);

  // Only for the factories and the column operations, which never re-check.
  ValueColumn(Unchecked, Values&& values, std::optional<size_t> dim)
      : _values(std::move(values)), _dim(dim) {}

  size_t numRows() const final { return _values.size(); }
  std::optional<size_t> dim() const final { return _dim; }

  void shuffle(const std::vector<size_t>& permutation) final;
  ColumnPtr permute(const std::vector<size_t>& permutation) const final;
  ColumnPtr concat(const ColumnPtr& other) final;
  std::pair<ColumnPtr, ColumnPtr> split(size_t offset) final;
  uint64_t rowCopyBytes(size_t i) const final;
  void checkConcat(const Column& other) const final;
  std::pair<bool, bool> concatMovesRows(const Column&) const final {
    return {!std::is_arithmetic_v<T>, !std::is_arithmetic_v<T>};
  }

  RowView<T> row(size_t i) const final;
  const T& value(size_t i) const final;

  const Values& data() const { return _values; }

 private:
  static std::shared_ptr<ValueColumn> unchecked(Values&& values, std::optional<size_t> dim) {
    return std::make_shared<ValueColumn>(Unchecked{}, std::move(values), dim);
  }

  // Spent by split; spent by concat, the column keeps its row count.
  void spend(bool keep_row_count);

  Values _values;
  std::optional<size_t> _dim;
};

template <class T>
using ValueColumnPtr = std::shared_ptr<ValueColumn<T>>;

extern template class ValueColumn<uint32_t>;
extern template class ValueColumn<float>;
extern template class ValueColumn<std::string>;
extern template class ValueColumn<int64_t>;

}  // namespace kestrin::data
