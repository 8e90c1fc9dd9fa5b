#pragma once

#include <string>

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Turns each token sequence into one row per position after the first: the
// tokens before the position as context, the token at it as target. Rows keep
// the input's order, positions their order within a row; the result holds
// only the context and target columns, both of the input's dimension.
class NextWordPrediction final : public Transformation {
 public:
  NextWordPrediction(std::string input_column, std::string context_column,
                     std::string target_column);

  explicit NextWordPrediction(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  std::string _input_column;
  std::string _context_column;
  std::string _target_column;
};

}  // namespace kestrin::data
