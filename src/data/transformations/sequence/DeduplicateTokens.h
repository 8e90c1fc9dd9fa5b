#pragma once

#include <optional>
#include <string>

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Merges the repeated tokens of each row into one entry per distinct token
// carrying the sum of their values (or their count, without a values column),
// written as two parallel array columns. The order of the distinct tokens
// within a row is unspecified; each token and its sum share a position.
class DeduplicateTokens final : public Transformation {
 public:
  DeduplicateTokens(std::string input_indices_column,
                    std::optional<std::string> input_values_column,
                    std::string output_indices_column, std::string output_values_column);

  explicit DeduplicateTokens(const ar::Archive& archive);

  // A values row shorter than its indices row fails with std::out_of_range;
  // values past the indices row's length are ignored.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  std::string _input_indices_column;
  std::optional<std::string> _input_values_column;
  std::string _output_indices_column;
  std::string _output_values_column;
};

}  // namespace kestrin::data
