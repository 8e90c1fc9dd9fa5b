#pragma once

#include <cstdint>
#include <string>

#include "dataset/columns/ColumnIdentifier.h"

namespace kestrin::dataset {

// What one feature of a block stands for: the responsible column and a short
// description of its value there. Blocks make it with a significance of 0;
// the caller that ranks features fills it in.
struct Explanation {
  Explanation() = default;

  // Takes the column's name and number where the identifier has them.
  Explanation(const ColumnIdentifier& column, std::string keyword);

  uint32_t column_number = 0;
  float percentage_significance = 0;
  std::string keyword;
  std::string column_name;
};

}  // namespace kestrin::dataset
