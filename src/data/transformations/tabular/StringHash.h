#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns a string column into token ids by MurmurHash3 under a fixed seed,
// optionally taken modulo output_range, which is then also the output
// column's dimension. Without a delimiter each row becomes one token; with
// one, each row is split into items by the CSV field splitter and every item
// becomes a token, repeats included.
class StringHash final : public Transformation {
 public:
  // Fails with std::invalid_argument for an output range of 0 and for a
  // delimiter that CSV quoting reserves.
  StringHash(std::string input_column, std::string output_column,
             std::optional<uint32_t> output_range, std::optional<char> delimiter, uint32_t seed);

  explicit StringHash(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Each token is explained as "item '<item>' from " and the explanation of
  // the row's string.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(_input_column, _output_column, _output_range, _delimiter, _seed);
    if constexpr (BinaryArchive::is_loading::value) {
      validate();
    }
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  StringHash() = default;

  void validate() const;

  uint32_t hash(const std::string& item) const;

  std::string _input_column;
  std::string _output_column;
  std::optional<uint32_t> _output_range;
  std::optional<char> _delimiter;
  uint32_t _seed = 0;
};

}  // namespace kestrin::data
