#include "automl/featurizers/ColumnNames.h"

#include <stdexcept>

namespace kestrin::automl {

// A scan rather than std::regex: libstdc++'s matcher recurses once per byte,
// and a long name would exhaust the stack.
bool isReservedColumnName(const std::string& name) {
  if (name.size() < 4 || !name.starts_with("__") || !name.ends_with("__")) {
    return false;
  }
  for (size_t i = 2; i + 2 < name.size(); i++) {
    if (name[i] == '\n' || name[i] == '\r') {
      return false;
    }
  }
  return true;
}

void checkNoReservedColumnNames(const ColumnDataTypes& data_types) {
  for (const auto& [name, type] : data_types) {
    if (isReservedColumnName(name)) {
      throw std::invalid_argument("Column name '" + name +
                                  "' is a reserved column name. Input columns cannot start and "
                                  "end with '__'");
    }
  }
}

std::string derivedColumnName(const std::string& column, const std::string& suffix) {
  return "__" + column + "_" + suffix + "__";
}

std::string temporalColumnName(uint32_t n) {
  return "__categorical_temporal_" + std::to_string(n) + "__";
}

}  // namespace kestrin::automl
