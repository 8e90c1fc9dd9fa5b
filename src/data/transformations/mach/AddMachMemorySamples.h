#pragma once

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Records every row passing through it in the State's MACH memory, on the
// calling thread, and passes the columns on unchanged.
class AddMachMemorySamples final : public Transformation {
 public:
  AddMachMemorySamples() = default;

  // The tree holds nothing but the type.
  explicit AddMachMemorySamples(const ar::Archive&) {}

  ColumnMap apply(ColumnMap columns, State& state) const final;

  ar::ArchivePtr toArchive() const final;
};

}  // namespace kestrin::data
