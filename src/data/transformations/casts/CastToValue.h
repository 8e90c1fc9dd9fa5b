#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns a string value column into one token (T = uint32_t), decimal (float)
// or timestamp (int64_t, seconds since 1970-01-01) per row. Any failing row
// fails the call with the row error of castError; rows are parsed in
// parallel, so with several bad rows which one is named may vary.
template <class T>
class CastToValue final : public Transformation {
 public:
  // The "type" of the archive tree: "cast_to_value_" and the element suffix.
  static std::string type();

  // Tokens must lie below `dim` when it is given.
  CastToValue(std::string input_column, std::string output_column,
              std::optional<size_t> dim) requires std::is_same_v<T, uint32_t>;

  CastToValue(std::string input_column,
              std::string output_column) requires std::is_same_v<T, float>;

  // `format` is strptime-style, such as "%Y-%m-%d".
  CastToValue(std::string input_column, std::string output_column,
              std::string format) requires std::is_same_v<T, int64_t>;

  explicit CastToValue(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The element rule of one row.
  T parse(const std::string& text) const;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  CastToValue() = default;

  std::string _input_column;
  std::string _output_column;
  // Only token casts pass it to their column; the others carry it through
  // their saved forms alone.
  std::optional<size_t> _dim;
  // Read by timestamp casts only.
  std::string _format;
};

extern template class CastToValue<uint32_t>;
extern template class CastToValue<float>;
extern template class CastToValue<int64_t>;

}  // namespace kestrin::data
