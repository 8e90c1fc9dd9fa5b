#pragma once

#include <string>

#include "data/columns/MapInput.h"
#include "dataset/columns/ColumnarInputSample.h"

namespace kestrin::dataset {

// One row given as column name to text, owned by the caller, read by name.
class MapSampleRef final : public ColumnarInputSample {
 public:
  explicit MapSampleRef(const MapInput& row) : _row(row) {}

  // An empty text for a name the row lacks.
  std::string column(const ColumnIdentifier& id) const final;

  uint32_t size() const final { return static_cast<uint32_t>(_row.size()); }

 private:
  const MapInput& _row;
};

}  // namespace kestrin::dataset
