#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Crosses token value columns: each token is hashed with its column's salt,
// then every pair of columns (a, b) with a <= b gives one pair-gram of the two
// hashed tokens, in the order (0,0), (0,1), (1,1), (0,2), ..., reduced modulo
// hash_range, the output column's dimension.
class CrossColumnPairgrams final : public Transformation {
 public:
  // Fails with std::invalid_argument unless 0 < hash_range < 2^32.
  CrossColumnPairgrams(std::vector<std::string> input_columns, std::string output_column,
                       uint64_t hash_range);

  explicit CrossColumnPairgrams(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  // A column's own feature carries its token's explanation, a pair's the two
  // joined by " and ", the earlier column first.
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
  CrossColumnPairgrams() = default;

  void validate() const;

  std::vector<std::string> _input_columns;
  std::string _output_column;
  uint64_t _hash_range = 0;
};

}  // namespace kestrin::data
