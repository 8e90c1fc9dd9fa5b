#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Cuts each text of a string value column at a delimiter byte (runs and ends
// of delimiters make no empty pieces) into a list of tokens (T = uint32_t),
// decimals (float) or strings. A failing piece fails its row with the row
// error of castError, quoting the whole row.
template <class T>
class CastToArray final : public Transformation {
 public:
  // The "type" of the archive tree: "cast_to_array_" and the element suffix.
  static std::string type();

  // With `dim`, tokens must lie below it and decimal rows hold exactly that
  // many values; a string column only records it.
  CastToArray(std::string input_column, std::string output_column, char delimiter,
              std::optional<size_t> dim);

  explicit CastToArray(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The element rule of one piece.
  static T parse(const std::string& piece);

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  CastToArray() = default;

  std::string _input_column;
  std::string _output_column;
  char _delimiter = 0;
  std::optional<size_t> _dim;
};

extern template class CastToArray<uint32_t>;
extern template class CastToArray<float>;
extern template class CastToArray<std::string>;

}  // namespace kestrin::data
