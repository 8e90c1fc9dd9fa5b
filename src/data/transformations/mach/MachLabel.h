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
  // What an id the index does not hold does: fail the call, or contribute
  // no buckets (data held out for evaluation names documents never trained
  // on, which simply cannot be predicted). Only the tree form records it:
  // the binary body is the older form, and the labels of evaluation loaders
  // are never saved.
  enum class UnknownIds { Refuse, Skip };

  MachLabel(std::string input_column, std::string output_column,
            UnknownIds unknown_ids = UnknownIds::Refuse)
      : _input_column(std::move(input_column)),
        _output_column(std::move(output_column)),
        _unknown_ids(unknown_ids) {}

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
  UnknownIds _unknown_ids = UnknownIds::Refuse;
};

}  // namespace kestrin::data
