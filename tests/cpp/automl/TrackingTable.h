#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "automl/types/DataTypes.h"

namespace kestrin::testing {

// A table for temporal tracking: a key, an item column with several items
// per cell, a quantity and the timestamp.
inline automl::ColumnDataTypes trackingTable() {
  using namespace automl;
  return {
      {"user", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, nullptr)},
      {"item", std::make_shared<CategoricalDataType>(std::nullopt, "str", ';', nullptr)},
      {"amount", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10})},
      {"date", std::make_shared<DateDataType>()}};
}

}  // namespace kestrin::testing
