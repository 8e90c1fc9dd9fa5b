#pragma once

#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Gives every position its own block of the input's token space: token t at
// position p becomes min(p, max_tokens - 1) * D + t, D being the input
// column's dimension, so positions from max_tokens - 1 on share the last
// block. The output column's dimension is D * max_tokens.
class OffsetPositionTransform final : public Transformation {
 public:
  // Fails with std::invalid_argument for a max_tokens of 0.
  OffsetPositionTransform(std::string input_column, std::string output_column, uint64_t max_tokens);

  explicit OffsetPositionTransform(const ar::Archive& archive);

  // Fails with std::invalid_argument for an input without a dimension and
  // for D * max_tokens of 2^32 or more, whose tokens would wrap.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  // "<input token's explanation> at position <i>".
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
  OffsetPositionTransform() = default;

  void validate() const;

  std::string _input_column;
  std::string _output_column;
  uint64_t _max_tokens = 0;
};

}  // namespace kestrin::data
