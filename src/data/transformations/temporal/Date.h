#pragma once

#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns date strings into four tokens in one space of 77 ids: the day of the
// week (0 to 6, 0 being Thursday), the month (7 to 18), the week of the month
// (19 to 23) and the week of the year (24 to 76). Every year divisible by 4
// counts as a leap year.
class Date final : public Transformation {
 public:
  // `format` is strptime-style, such as "%Y-%m-%d".
  Date(std::string input_column, std::string output_column, std::string format);

  explicit Date(const ar::Archive& archive);

  // A date the format does not match fails the call with the parser's error.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Each token is explained as "<part> = <number> from " and the explanation
  // of the date string, the numbers before their offsets.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(_input_column, _output_column, _format);
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  Date() = default;

  std::string _input_column;
  std::string _output_column;
  std::string _format;
};

}  // namespace kestrin::data
