#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/columns/ArrayColumnBase.h"
#include "data/columns/Column.h"
#include "data/columns/MapInput.h"
#include "data/columns/ValueColumnBase.h"

namespace kestrin::dataset {
class DataSource;
}

namespace kestrin::data {

// Named columns of equal length: the unit handed between row iterators,
// transformations, loaders and models. Copies share their column objects, so
// passing a map by value copies pointers only.
class ColumnMap {
 public:
  using NamedColumns = std::unordered_map<std::string, ColumnPtr>;

  // Fails with "All columns must have the same number of rows." when the
  // columns differ in length.
  explicit ColumnMap(NamedColumns columns);

  // One string column per key.
  static ColumnMap fromMapInput(const MapInput& sample);
  // Every sample must hold exactly the first sample's keys, else "All columns
  // must have the same number of rows.".
  static ColumnMap fromMapInputBatch(const MapInputBatch& samples);

  // Every remaining line of the source as string columns named by its first
  // line, each line split by the CSV parser.
  static ColumnMap fromDelimitedSource(dataset::DataSource& source, char delimiter);

  size_t numRows() const { return _num_rows; }

  ColumnPtr getColumn(const std::string& name) const;

  // T = uint32_t, float, std::string or std::pair<size_t, size_t>; a value
  // column of T qualifies.
  template <class T>
  ArrayColumnBasePtr<T> getArrayColumn(const std::string& name) const;

  // T = uint32_t, float, std::string or int64_t.
  template <class T>
  ValueColumnBasePtr<T> getValueColumn(const std::string& name) const;

  bool containsColumn(const std::string& name) const { return _columns.contains(name); }

  // In the map's own iteration order.
  std::vector<std::string> columns() const;

  NamedColumns::const_iterator begin() const { return _columns.begin(); }
  NamedColumns::const_iterator end() const { return _columns.end(); }

  // A map holding only the named columns, shared with this one.
  ColumnMap selectColumns(const std::vector<std::string>& names) const;

  void setColumn(const std::string& name, ColumnPtr column);

  // At most what a new column object set under `name` allocates besides its
  // rows: the object, and the map's entry for the name when it is new. For
  // memory checks that count a column before making it.
  uint64_t newColumnBytes(const std::string& name) const;

  // The row count stays, even when the last column goes.
  void dropColumn(const std::string& name);

  // Reorders every row in place; the same seed and row count always give the
  // same order on every platform.
  void shuffle(uint32_t seed);

  ColumnMap permute(const std::vector<size_t>& permutation) const;

  // The same rows, with every column object that something besides this map
  // also holds replaced by a copy, so that spending or reordering the result
  // (concat, split, shuffle) leaves those other holders' rows as they were.
  ColumnMap withOwnColumns() &&;

  // This map's rows followed by other's. Rows are moved, so both maps are
  // left empty; every check runs first, so a refused call changes neither.
  ColumnMap concat(ColumnMap& other);

  // Rows [0, offset) and [offset, numRows()); this map is left empty.
  std::pair<ColumnMap, ColumnMap> split(size_t offset);

 private:
  void checkConcat(const ColumnMap& other) const;

  void clear();

  std::string formatColumnNames() const;

  NamedColumns _columns;
  size_t _num_rows = 0;
};

}  // namespace kestrin::data
