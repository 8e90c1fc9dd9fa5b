#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/transformations/Transformation.h"
#include "hashing/HashCombine.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Folds token and decimal columns into one sparse feature space of
// hash_range features. Each column is salted by a hash of its name, so equal
// tokens of different columns land apart; a token becomes a feature of value
// 1.0, a decimal a feature keyed by its position in the row and valued by
// the decimal. Nothing is merged or dropped: a row's features follow the
// order of the input columns and, within one, of the row's entries.
class FeatureHash final : public Transformation {
 public:
  // Fails with std::invalid_argument for a hash_range of 0.
  FeatureHash(std::vector<std::string> input_columns, std::string output_indices_column,
              std::string output_values_column, uint64_t hash_range);

  explicit FeatureHash(const ar::Archive& archive);

  // The feature of `key` in a column of salt `salt`: the key mixed with the
  // salt, modulo hash_range.
  static uint32_t index(uint32_t key, uint32_t salt, uint64_t hash_range) {
    const uint32_t mixed = hashing::combineHashes(key, salt);
    return mixed < hash_range ? mixed : static_cast<uint32_t>(mixed % hash_range);
  }

  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Each feature carries the explanations of every input entry that landed
  // on it, separated by single spaces.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  const std::string& outputIndicesColumn() const { return _output_indices_column; }
  const std::string& outputValuesColumn() const { return _output_values_column; }
  uint64_t hashRange() const { return _hash_range; }

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  FeatureHash() = default;

  void validate() const;

  uint64_t _hash_range = 0;
  std::vector<std::string> _input_columns;
  std::string _output_indices_column;
  std::string _output_values_column;
};

}  // namespace kestrin::data
