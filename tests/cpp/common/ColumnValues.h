#pragma once

#include <string>
#include <vector>

#include "data/ColumnMap.h"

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

}  // namespace kestrin::testing
