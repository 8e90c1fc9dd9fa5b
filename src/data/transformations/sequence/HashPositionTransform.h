#pragma once

#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Hashes every token together with its position in the row,
// combineHashes(position, token) modulo dim, so that one token gives a
// different feature at each position; dim is the output column's dimension.
class HashPositionTransform final : public Transformation {
 public:
  // Fails with std::invalid_argument for a dim of 0.
  HashPositionTransform(std::string input_column, std::string output_column, uint64_t dim);

  explicit HashPositionTransform(const ar::Archive& archive);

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
  HashPositionTransform() = default;

  void validate() const;

  std::string _input_column;
  std::string _output_column;
  uint64_t _dim = 0;
};

}  // namespace kestrin::data
