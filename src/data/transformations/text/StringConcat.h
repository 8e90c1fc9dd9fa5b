#pragma once

#include <string>
#include <vector>

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Joins string value columns row by row, in the order given, with the
// separator between two values, into one new string column. A single input
// column is shared under the new name as it is; no input column gives the
// empty text in every row.
class StringConcat final : public Transformation {
 public:
  StringConcat(std::vector<std::string> input_columns, std::string output_column,
               std::string separator);

  explicit StringConcat(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  std::vector<std::string> _input_columns;
  std::string _output_column;
  std::string _separator;
};

}  // namespace kestrin::data
