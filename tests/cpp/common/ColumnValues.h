#pragma once

#include <string>
#include <vector>

#include "data/columns/ColumnMap.h"

namespace kestrin::testing {

// The rows of a value column of T, in order.
template <class T>
std::vector<T> valuesOf(const data::ColumnMap& map, const std::string& name) {
  auto column = map.getValueColumn<T>(name);
  std::vector<T> values;
  for (size_t i = 0; i < column->numRows(); i++) {
    values.push_back(column->value(i));
  }
  return values;
}

// The rows of a column read as lists of T, value columns as rows of one.
template <class T>
std::vector<std::vector<T>> arrayRows(const data::ColumnMap& map, const std::string& name) {
  auto column = map.getArrayColumn<T>(name);
  std::vector<std::vector<T>> rows;
  for (size_t i = 0; i < column->numRows(); i++) {
    auto row = column->row(i);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

}  // namespace kestrin::testing
