#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrin::data {

class Column;
using ColumnPtr = std::shared_ptr<Column>;

// All values of one field for the rows of a batch. Columns are shared between
// column maps, so operations that reorder or spend one are seen by every
// holder.
class Column {
 public:
  virtual ~Column() = default;

  virtual size_t numRows() const = 0;

  virtual std::optional<size_t> dim() const = 0;

  // In place: new row i is old row permutation[i]. The permutation must hold
  // every row index exactly once.
  virtual void shuffle(const std::vector<size_t>& permutation) = 0;

  // A new column whose row i is a copy of row permutation[i]; entries may
  // repeat or leave rows out.
  virtual ColumnPtr permute(const std::vector<size_t>& permutation) const = 0;

  // This column's rows followed by other's. Row lists and strings are moved,
  // not copied, so both operands are spent (other only when it has this
  // column's class). A spent column loses its dimension and keeps its row
  // count; a value column of numbers keeps its values, any other column is
  // left with every row empty.
  virtual ColumnPtr concat(const ColumnPtr& other) = 0;

  // Rows [0, offset) and [offset, numRows()), moved out of this column,
  // which loses its dimension; a value column of numbers keeps its values,
  // any other column is left without rows.
  virtual std::pair<ColumnPtr, ColumnPtr> split(size_t offset) = 0;

  // What a copy of row i allocates, its slot in the copy's storage included:
  // what permute spends for each entry, for memory checks that count a copy
  // before making it.
  virtual uint64_t rowCopyBytes(size_t i) const = 0;

  // Throws exactly what concat(other) would refuse, without touching either
  // column, so that a caller combining many columns can check them all
  // before spending any.
  virtual void checkConcat(const Column& other) const = 0;

  // Whether concat(other), which must be accepted, moves rows out of this
  // column and out of other. Numbers are copied, and a value column appended
  // to an array column is left untouched: such an operand may take part in
  // several concatenations, as long as each starts from a copy made before
  // any of them clears its dimension.
  virtual std::pair<bool, bool> concatMovesRows(const Column& other) const = 0;
};

}  // namespace kestrin::data
