#pragma once

#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Turns each row's document ids into the MACH buckets of those documents:
// the buckets of every id, in the order of the ids, under the output column,
// whose dimension is the State's index's bucket count.
class MachLabel final : public Transformation {
 public:
  MachLabel(std::string input_column, std::string output_column)
      : _input_column(std::move(input_column)), _output_column(std::move(output_column)) {}

  explicit MachLabel(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(_input_column, _output_column);
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  MachLabel() = default;

  std::string _input_column;
  std::string _output_column;
};

}  // namespace kestrin::data
