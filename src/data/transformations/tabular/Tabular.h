#pragma once

#include <string>
#include <vector>

#include "data/transformations/Transformation.h"
#include "data/transformations/tabular/CategoricalColumnSpec.h"
#include "data/transformations/tabular/NumericalColumnSpec.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns the raw text cells of a table row into one token per column,
// numerical columns first: a numerical cell is binned and the bin salted, a
// categorical cell hashed with its column's salt. With cross-column
// pair-grams, each row's tokens are replaced by the mixes of every pair of
// them, each token with itself included. The output is a token array column
// of full 32-bit tokens, without a dimension.
class Tabular final : public Transformation {
 public:
  Tabular(std::vector<NumericalColumnSpec> numerical_columns,
          std::vector<CategoricalColumnSpec> categorical_columns, std::string output_column,
          bool cross_column_pairgrams);

  explicit Tabular(const ar::Archive& archive);

  // A numerical cell that is not a float fails the call with nothing set;
  // of several failing rows, the one reported last is rethrown.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Numerical tokens read "decimal <cell> from ...", categorical ones
  // "category '<cell>' from ...", and a pair joins its two texts with
  // " and ".
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  Tabular() = default;

  std::vector<NumericalColumnSpec> _numerical_columns;
  std::vector<CategoricalColumnSpec> _categorical_columns;
  std::string _output_column;
  bool _cross_column_pairgrams = false;
};

}  // namespace kestrin::data
